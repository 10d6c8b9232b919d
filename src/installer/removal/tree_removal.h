#pragma once

#include <filesystem>

namespace tolvane {

// Removes every file and link under the folder, links never followed, many at once: where the
// file system discards freed blocks as files go, each removal waits for the device, and a
// build of thousands of files would otherwise wait for them one by one. Folders stay, emptied
// of everything else; the caller removes them. A folder of another file system (mounted inside)
// is never entered. Nothing happens when the path is a link or no folder. Best effort: what cannot be removed stays.
void remove_files_under(const std::filesystem::path& folder);

}  // namespace tolvane
