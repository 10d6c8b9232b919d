#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

#include "installer/disk/disk_features.h"

namespace tolvane {

// Given the name of a named temporary in the target's folder before it is made (where the file
// system has no unnamed files), so that a sweep after a kill can find it; false refuses the write.
using NoteTemporary = std::function<bool(const std::string&)>;

// The bytes of a new file: those of a file open for reading, from its start, or bytes in memory.
using DurableBytes = std::variant<int, std::string_view>;

// How a new file is made whole before it takes its name.
struct WholeFileSteps {
    // Fills the open file: its bytes, its mode and whatever else must hold before it is named.
    // False with errno telling why.
    std::function<bool(int descriptor)> fill;
    // A fresh name for a named temporary in the same folder, noted first wherever a sweep after
    // a kill will find it; empty refuses the write.
    std::function<std::string()> temporary;
};

// Makes a new file `name` in the open folder that takes its name only once whole: filled as an
// unnamed file of the folder and linked into place, or, where the file system has no unnamed
// files or no hard links, filled under a named temporary that is renamed without replacing
// anything. The file open for reading and writing, or -1 with errno: EEXIST when an entry has
// the name already (it stays). A failure leaves no file behind. A disk found without unnamed files
// is noted in `features`, and its next files go straight to a named temporary.
int make_file_whole(DiskFeatures& features, int folder, const std::string& name, const WholeFileSteps& steps);

// Writes a new file `name` into the open folder that takes its name only once whole and on the
// disk: made whole as above with its bytes and mode flushed, then the folder flushed. The named
// temporary is noted first and named with WORK_FILE_PREFIX. An entry already at the name stays
// and fails the write. A write that fails leaves nothing behind: a folder that could not be
// flushed after the file took its name loses the name again. False with errno telling why.
bool write_file_durably(DiskFeatures& features, int folder, const std::string& name, const DurableBytes& bytes,
                        mode_t mode, const NoteTemporary& note);

// Copies a regular file (never through a link) to a new file of the target folder, its mode
// kept, as write_file_durably does. False with errno telling why.
bool copy_file_durably(DiskFeatures& features, int from_folder, const std::string& from_name, int to_folder,
                       const std::string& to_name, const NoteTemporary& note);

// The same, by paths; the target's folder is opened as it is spelled.
bool copy_file_durably(DiskFeatures& features, const std::filesystem::path& source,
                       const std::filesystem::path& target, const NoteTemporary& note);

}  // namespace tolvane
