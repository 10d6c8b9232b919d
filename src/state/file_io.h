#pragma once

#include <expected>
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

// Writes all the bytes to the descriptor, retrying interrupted calls, in calls of at most 64 KiB:
// the page cache sizes its pages by the write, and on some kernels the large pages of larger
// writes cost many times more to allocate than the copy itself. The errno of the first
// failure; EIO for a call that wrote nothing.
std::expected<void, int> write_to_descriptor(int descriptor, std::string_view bytes);

// Whether the path is the folder or lies under it, comparing whole components of paths already
// made canonical: "/a/bc" is not within "/a/b".
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& folder);

// Creates the folder and its missing parents; the last one with mode 0700 when OwnerOnly.
Result<void> create_folder(const std::filesystem::path& folder, FileAccess access = FileAccess::Shared);

}  // namespace tolvane
