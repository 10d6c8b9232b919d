#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tolvane {

// Every removal of the installer goes through here (a game's files at uninstall, a work folder,
// what an update dropped), so links, mounts and the user's own changes meet one set of rules. A
// build's file behind a link of the user's goes only while it holds the bytes that were
// installed, whichever operation removes it, and the folders that leaves empty go by one routine.

// Why a removal stopped: an errno value and the path it concerns.
struct RemovalFailure {
    int error = 0;
    std::filesystem::path path;
};

// "{path}: {system text}", or that the path is another file system.
std::string removal_failure_text(const RemovalFailure& failure);

// Names of the top folder a removal takes after everything else, in this order.
using NamesLast = std::span<const char* const>;

// Removes the folder with everything in it, never following a link (a link or a file in its
// place goes as one name) and never entering a folder of another file system (EXDEV), with a
// fixed number of descriptors whatever its depth. A folder of the tree that its owner made
// read-only is made writable first, when this user owns it. The top folder's `names_last` go
// after everything else, in their order. Nothing there counts as removed.
std::expected<void, RemovalFailure> remove_folder_tree(const std::filesystem::path& folder, NamesLast names_last = {});

// Whether the file (never through a link at its name) is a regular file holding the listed
// bytes: a build's file nobody changed. One the user changed is the user's, and stays.
bool holds_listed_bytes(const std::filesystem::path& file, std::uint64_t size, const std::string& digest);

// Removes the folder while it is empty, then its parents the same way, below `top` only. A link
// on the way is no folder, and stops it.
void prune_empty_folders(std::filesystem::path folder, const std::filesystem::path& top);

// The one rule for a build's file behind a link of the user's, for an update that drops it and an
// uninstall alike: it goes (then the folders this leaves empty, up to the game folder) only while it
// holds the bytes that were installed; one the user changed is the user's, and stays. The reached
// path is the caller's to check. Whether it went, or why it could not.
std::expected<bool, RemovalFailure> remove_file_if_unchanged(const std::filesystem::path& game_folder,
                                                             const std::filesystem::path& relative,
                                                             std::uint64_t size, const std::string& digest);

// What of a game folder a removal takes.
enum class GameFilesScope {
    Everything,  // the folder with all it holds
    Listed,      // the paths its own lists name, and the folders that leaves empty
};

// The paths an update dropped (the old list's that the new one doesn't name), in path order.
using NextPath = std::function<std::optional<std::string>()>;

// Where a dropped path lies: in the game's own folders, behind a link of the user's that the
// build was placed through, or out of reach (a folder on its way is gone, or a link of the
// build's, which the old list must never reach through).
enum class DroppedPlace { Own, BehindUsersLink, OutOfReach };

// Removes what an update dropped, each by its listed path wherever the build was placed (a file
// system mounted in the game folder too), never walking a folder; a folder is pruned once the
// list moves past it. Behind a user's link, a file goes only while unchanged, as an uninstall
// takes it. Best effort: what can't go stays.
void remove_dropped_files(const std::filesystem::path& game_folder, const NextPath& next_dropped,
                          const std::function<DroppedPlace(const std::string&)>& place_of);

// Removes a game's files, with the same guarantees whatever the scope: no folder is walked
// through a link or into another file system (EXDEV), a read-only folder this user owns is
// opened first, the first file that stays is reported, `names_last` (the game's record files)
// go only once everything else is gone, then the folder itself (with Listed, only when it can).
// The build's files that an update placed through a link of the user's in the folder go by
// their listed paths while they hold the listed bytes; the link itself goes only with
// Everything. With Listed, a file the lists name counts as gone only when nothing is at its
// path; files the game wrote beside them stay.
std::expected<void, RemovalFailure> remove_game_files(const std::filesystem::path& folder, GameFilesScope scope,
                                                      NamesLast names_last);

}  // namespace tolvane
