#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "installer/manifest.h"
#include "installer/disk/disk_features.h"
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
// The same holds for a link the user put where the build has a folder: the build is placed
// through it and the link stays; one that leads to no folder fails the placement.
// Files of the old build that the new one drops go by their listed paths, wherever they lie.
// A game folder that is no folder nor a link to one is refused, and so are copies onto another
// file system that has no room for them; copies that fail partway say that a repair mends the
// game: the paths of a build being placed file by file are listed beside the game folder's
// manifest (PLACING_FILE) first, so the next placement takes them for the launcher's. A swap
// whose old folder keeps a file of the game's that could not follow fails, saying where it is.
// The staging folder holds the new
// build's manifest file (the list of what to place) and may hold the game folder's record file.
// After an exchange it holds the old build, for remove_installation_leftovers; after any
// other placement what is left of it (emptied folders) is for its work folder to remove.
// Where a disk loses what a renamed folder holds (`FolderRenames::LoseContent`), no folder is
// renamed: a new game folder is made and filled file by file like an update in place, and an
// update that can't go in place stops partway instead of swapping folders.
enum class FolderRenames { KeepContent, LoseContent };

Result<void> place_into_game_folder(DiskFeatures& features, const std::filesystem::path& root,
                                    const std::string& slug, const std::filesystem::path& staging,
                                    FolderRenames folder_renames = FolderRenames::KeepContent);

// Refuses a game folder that exists, holds entries and has no record of the launcher's naming
// the game: it is the user's, and installing there would take it over. An empty folder, and
// one that is no folder (the placement refuses that), pass.
Result<void> refuse_folder_not_made_by_launcher(const std::filesystem::path& game_folder, const std::string& slug);

// Deepest folders first; a stable sort by the number of path parts.
void sort_by_depth(std::vector<std::filesystem::path>& folders);

}  // namespace tolvane
