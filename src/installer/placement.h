#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "installer/manifest.h"
#include "state/app_error.h"

namespace tolvane {

// Brings the staged build into "{root}/{slug}": a new folder is the staging folder renamed.
// An existing one is replaced in one exchange by the staging folder, into which the files the
// game wrote (listed by neither manifest) were hard-linked first and whose folders took the
// old folders' modes and attributes, so stale files of the old build are gone and the game's
// own files kept. Where that cannot be done, the files move in place one by one, a file or
// link of the old build giving way where a folder comes; when that fails midway, the old
// folder is swapped out through "{root}/.trash", its unlisted files carried into the new one.
// A file the game wrote whose path the new build takes for a folder or link, or, when the old
// file list can be read, for a file of other bytes, fails the placement before anything moves
// ("user_files_in_the_way"). A game folder that holds another file system (mounted inside) is
// never exchanged nor swapped, so the mount stays where it is: its files are copied in place.
// A game folder that is no folder nor a link to one is refused, and so are copies onto another
// file system that has no room for them; copies that fail partway say that a repair mends the
// game: the paths of a build being placed file by file are listed beside the game folder's
// manifest (PLACING_FILE) first, so the next placement takes them for the launcher's. A swap
// whose old folder keeps a file of the game's that could not follow fails, saying where it is.
// The staging folder holds the new
// build's manifest file (the list of what to place) and may hold the game folder's record file.
// After an exchange it holds the old build, for remove_installation_leftovers; after any
// other placement what is left of it (emptied folders) is for its work folder to remove.
Result<void> place_into_game_folder(const std::filesystem::path& root, const std::string& slug,
                                    const std::filesystem::path& staging);

// Removes every file and link the folder's own file list names from it, never through a link,
// then the folders this leaves empty; the folder itself stays.
void remove_listed_files(const std::filesystem::path& folder);

// Deepest folders first; a stable sort by the number of path parts.
void sort_by_depth(std::vector<std::filesystem::path>& folders);

}  // namespace tolvane
