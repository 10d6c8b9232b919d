#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane {

// The game's executable as a path relative to the staging folder with "/" separators, or
// "" when none is found. A hint that names a path inside the folder wins; one that would
// leave it counts as no hint. Without a hint, archives are searched five levels deep for
// an executable file (owner-execute bit, no installer or crash tool, no shared library) or
// a ".exe" name; a single-file build is its placed name. Never fails.
std::string choose_exec(const std::filesystem::path& staging, std::string_view kind, const std::string& placed_name,
                        const std::string& exec_hint);

}  // namespace tolvane
