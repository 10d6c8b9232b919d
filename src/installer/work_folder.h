#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "installer/disk/disk_features.h"
#include "state/app_error.h"

namespace tolvane {

// A folder the installer works in under ".staging" or ".trash". It is known as the launcher's
// by the mark beside it ("{folder}.tolvane-work"), written before the folder is made and held
// locked while a process works there, never by its name: an install folder may be the user's
// home, whose ".trash" holds the user's own folders.
// What claiming a work folder does with an entry at its place that carries no mark.
enum class UnmarkedEntry { Refuse, Clear };

class WorkFolder {
public:
    // Writes the folder's mark, or takes over the mark an earlier run left, waiting while
    // another process works there, and clears what that run left in the folder. The folder's
    // parent is made when missing; a parent that is no folder is refused. An entry at the
    // folder's place without a mark is refused, or cleared where the folder's name is the
    // launcher's own for that one build. The folder itself is not made.
    // The mark is written with the disk steps, which note in `features` what the disk lacks.
    static Result<WorkFolder> claim(DiskFeatures& features, const std::filesystem::path& folder,
                                    UnmarkedEntry unmarked);

    WorkFolder(WorkFolder&& other) noexcept;
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    WorkFolder& operator=(WorkFolder&&) = delete;
    ~WorkFolder();

    // Lets go of the folder: the mark goes too when the folder is gone, and the folder holding
    // it when that leaves it empty; else the mark stays for the next sweep to find, unlocked.
    void release();

    // Removes the folder with all it holds (never through a link), then lets go of it.
    void remove();

private:
    WorkFolder(std::filesystem::path folder, int mark);

    std::filesystem::path folder_;
    int mark_ = -1;
};

// How the names of files noted with note_work_file begin; a sweep removes no other.
inline constexpr std::string_view WORK_FILE_PREFIX = ".tolvane-copy-";

// How the name of the file that tests a chosen install folder begins; six characters follow.
inline constexpr std::string_view WRITE_TEST_PREFIX = ".tolvane-write-test-";

// Removes the empty test files a kill left in the folder while it was tested. Never follows a link.
void remove_write_test_files(const std::filesystem::path& folder);

// The name of a work folder's mark file.
std::filesystem::path work_folder_mark_path(const std::filesystem::path& folder);

// Notes in the work folder's mark a file made outside it (a named temporary on another file
// system), before the file is made, so that a sweep after a kill removes it too. Where the disk
// refuses to add to the mark, the note is a whole file of its own beside it.
Result<void> note_work_file(DiskFeatures& features, const std::filesystem::path& folder, const std::filesystem::path& file);

// Whether a sweep takes a mark cut short (empty, or the start of a mark) for the launcher's.
enum class TornMarks { Keep, Sweep };

// Removes every work folder under `parent` that carries a mark no process holds, with the files
// its mark notes and the mark itself; `keep` spares a folder by its name. A mark cut short goes
// alone where `torn` says so, and a mark's temporary a kill left goes too. Everything else
// stays, and `parent` goes only when this emptied it. Never follows a link. Best effort.
void remove_abandoned_work_folders(const std::filesystem::path& parent,
                                   const std::function<bool(std::string_view)>& keep,
                                   TornMarks torn = TornMarks::Keep);

}  // namespace tolvane
