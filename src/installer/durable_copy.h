#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

namespace tolvane {

// Given the name of a named temporary in the target's folder before it is made (where the file
// system has no unnamed files), so that a sweep after a kill can find it; false refuses the write.
using NoteTemporary = std::function<bool(const std::string&)>;

// The bytes of a new file: those of a file open for reading, from its start, or bytes in memory.
using DurableBytes = std::variant<int, std::string_view>;

// Writes a new file `name` into the open folder that takes its name only once whole and on the
// disk: written into an unnamed file of the folder, flushed, linked into place, and the folder
// flushed. Where the folder's file system has no unnamed files, a named temporary (noted first, named
// with WORK_FILE_PREFIX)
// serves the same way. An entry already at the name stays and fails the write; a write that
// fails leaves nothing behind. False with errno telling why.
bool write_file_durably(int folder, const std::string& name, const DurableBytes& bytes, mode_t mode,
                        const NoteTemporary& note);

// Copies a regular file (never through a link) to a new file of the target folder, its mode
// kept, as write_file_durably does. False with errno telling why.
bool copy_file_durably(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name,
                       const NoteTemporary& note);

// The same, by paths; the target's folder is opened as it is spelled.
bool copy_file_durably(const std::filesystem::path& source, const std::filesystem::path& target,
                       const NoteTemporary& note);

}  // namespace tolvane
