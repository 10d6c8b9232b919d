#pragma once

#include <filesystem>
#include <string_view>

#include "state/app_error.h"

namespace tolvane {

enum class FileAccess { Shared, OwnerOnly };

// The sibling a write goes through: the last extension replaced by "tmp~".
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Replaces the file with exactly these bytes through the "tmp~" sibling, creating missing
// parent folders. Writes of one target within the process are serialised. The temporary is
// always a new file (a leftover, or a link planted there, is removed first); with
// FileAccess::OwnerOnly it is created with mode 0600 at open.
// Gives the first failure as an "io" error.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          FileAccess access = FileAccess::Shared);

// Creates the folder and its missing parents; the last one with mode 0700 when OwnerOnly.
Result<void> create_folder(const std::filesystem::path& folder, FileAccess access = FileAccess::Shared);

}  // namespace tolvane
