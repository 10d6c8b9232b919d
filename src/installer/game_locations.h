#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "installer/disk/file_identity.h"
#include "state/app_error.h"

namespace tolvane {

struct AppState;

// A folder as it can be compared with another: by identity (device and inode) of itself and of
// each folder above it, so every spelling, link or bind mount of one folder counts as that
// folder; by its spellings (as written and as it resolves) where it cannot be reached.
struct FolderTrail {
    using Identity = FileIdentity;
    std::optional<Identity> self;
    // Itself when it can be reached, then each folder above it that can, up to the root.
    std::vector<Identity> upward;
    std::vector<std::filesystem::path> spellings;

    static FolderTrail of(const std::filesystem::path& folder);

    // Whether this folder is `outer` or lies inside it.
    bool is_or_lies_within(const FolderTrail& outer) const;
};

// One folder a game occupies: every entry of "installs.json", its record read at start or not.
struct GameLocation {
    std::string slug;
    std::string title;  // the record's title, else the slug
    std::filesystem::path folder;
};

// Where games lie: the folder of every registered game and of every entry whose record could
// not be read at start (a disk not mounted then), as recorded.
std::vector<GameLocation> game_locations(const AppState& state);

// The first game whose folder the given folder is or lies inside.
std::optional<GameLocation> game_holding(const AppState& state, const std::filesystem::path& folder);

// Refuses "{root}/{slug}" as the game's folder when it is, holds or lies inside another
// recorded game's folder, or is or holds the install folder or the root: placing a build
// there would take over what those hold, and an uninstall would delete it.
Result<void> refuse_game_folder_over_others(const AppState& state, const std::filesystem::path& root,
                                            const std::string& slug);

// A game whose files lie, in whole or in part, on a disk that isn't connected: the disk recorded
// for its folder, or for a link still in it, is no longer mounted at its mount point.
struct GameOnDiskNotConnected {
    GameLocation game;  // its title from the recorded disks where its record could not be read
    std::filesystem::path part;  // the game folder, or where the link leads
};

// Every such game (from cached attributes), or only the one named by `only` (looked at afresh).
std::vector<GameOnDiskNotConnected> games_on_disks_not_connected(const AppState& state, std::string_view only = {});

// Refuses an operation on the game (registered, or listed in "installs.json" while its record
// could not be read) while its files lie on a disk that is not connected: "disk_not_connected"
// "The disk that holds {title} isn't connected: {folder}", the folder being the game's or where
// its link leads. `title` stands in where the game's record gives none.
Result<void> refuse_game_on_disk_not_connected(const AppState& state, std::string_view slug,
                                               std::string_view title = {});

// Refuses work in the install folder while nothing is mounted at the mount point of the disk
// recorded for it (or for another install folder on that mount point): nothing may be made at a
// bare mount point.
Result<void> refuse_install_folder_not_connected(const AppState& state, const std::filesystem::path& root);

// Both refusals above, for work on the game that would go into `root`.
Result<void> refuse_disk_not_connected(const AppState& state, std::string_view slug, std::string_view title,
                                       const std::filesystem::path& root);

// Every folder installations may have worked in: the install root and the folder holding each
// game's folder (an earlier install root), each once.
std::vector<std::filesystem::path> installation_roots(const AppState& state);

}  // namespace tolvane
