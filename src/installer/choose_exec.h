#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane {

// The game's executable as a path relative to the staging folder with "/" separators, or
// "" when none is found. A hint that names a path inside the folder wins; one that would
// leave it counts as no hint. Without a hint, archives are searched five levels deep for
// a regular file that is executable (owner-execute bit, no installer or crash tool, no shared
// library) or has a ".exe" name; a single-file build is its placed name. The search never
// leaves the folder through a link, lists each real folder once and stops after a bounded
// number of entries. Never fails.
std::string choose_exec(const std::filesystem::path& staging, std::string_view kind, const std::string& placed_name,
                        const std::string& exec_hint);

}  // namespace tolvane
