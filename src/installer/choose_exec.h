#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "state/app_error.h"

namespace tolvane {

// The files an archive records as executable (owner-execute bit), by their paths in it with "/"
// separators: those five levels deep or less, the first of them up to a bound.
struct ArchiveModes {
    static constexpr std::size_t MOST_LEVELS = 5;
    static constexpr std::size_t MOST_FILES = 50000;
    std::set<std::string> executables;
};

// The game's executable as a path relative to the staging folder with "/" separators, or
// "" when none is found. A hint that would leave the folder counts as no hint; one that names a
// regular file inside it wins. Otherwise a regular file of the hint's name is sought; when none
// is found, a hint that names nothing is kept as given and one that names a link, a folder or a
// path through a link leading out counts as no hint (play would refuse it). Without a hint,
// archives are searched five levels deep for a regular file that is executable (owner-execute bit, no installer or crash tool, no shared library) or has a
// ".exe" name; a single-file build is its placed name. Where the archive's modes are given they
// count instead of the disk's, which a disk without modes (exFAT, FAT) can't tell. The search never leaves the folder
// through a link, walks each link's target part by part within a budget for the whole search,
// lists each real folder once and stops after a bounded number of entries. Fails only when the
// disk or the system fails while the folder is searched.
Result<std::string> choose_exec(const std::filesystem::path& staging, std::string_view kind,
                                const std::string& placed_name, const std::string& exec_hint,
                                const ArchiveModes* modes = nullptr);

}  // namespace tolvane
