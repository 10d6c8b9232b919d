#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/disk/mounts.h"

namespace tolvane {

// A mounted file system as the mount table showed it while the game's files were on it, and the
// disk's own identity (its volume id, empty where none could be read or in an older record).
struct DiskIdentity {
    std::filesystem::path mount_point;
    std::string fs_type;
    std::string source;
    std::string root;
    std::string device;
    std::string volume;

    bool operator==(const DiskIdentity&) const = default;
};

// The mount the path lies on (links followed); nothing when the path cannot be reached.
std::optional<DiskIdentity> disk_holding(const std::filesystem::path& path, const std::vector<MountEntry>& table);

// Whether the disk's mount point holds that file system now: the same volume where both ids are
// known, else the same type, folder and source. An unreadable mount point or table counts as
// connected: only a disk known to be gone stops anything.
bool disk_is_connected(const DiskIdentity& disk, const std::vector<MountEntry>& table);

// Whether a file system, any, is mounted at the folder: not a bare folder where a disk was, nor a
// folder gone with it. Unknown counts as mounted.
bool something_mounted_at(const std::filesystem::path& mount_point, const std::vector<MountEntry>& table);

// A link inside a game folder that leads onto another file system, or out of the folder to
// nowhere (its disk then unknown: an empty mount point).
struct LinkedPart {
    std::string path;  // inside the game folder, "/" separated
    std::filesystem::path target;
    DiskIdentity disk;
};

// The disks a game's files are on, as recorded at its install and update.
struct GameDisks {
    std::string dir;
    std::string title;
    DiskIdentity disk;
    std::vector<LinkedPart> links;
};

// Calls `found` with the path (inside the folder, "/" separated) of every link in the folder and
// its sub-folders, links not followed and file systems mounted inside not entered. Only folders
// are read, by their entries' types: no file is looked at one by one.
void walk_links(const std::filesystem::path& folder, const std::function<void(const std::string&)>& found);

// The game folder's disk (where the folder leads, when it is a link) and every link inside it
// leading to another file system, or out of the folder to nowhere (a recorded one keeps its
// recorded disk). Nothing when the folder cannot be reached.
std::optional<GameDisks> disks_of_game(const std::string& dir, const std::string& title,
                                       const std::vector<LinkedPart>& recorded, const std::vector<MountEntry>& table);

// Where the game's files stay on a disk that isn't connected: the game folder (a disk pulled
// without unmount, or another disk at its mount point), where the game folder leads when it is a
// link that can't be followed, or where a link still in it leads. Nothing when every disk is
// there (a folder gone from a disk that is there was removed by hand). A game recorded without
// its disks has an empty `disk`.
// The game folder is looked at as `look` says: Fresh only where the game's files are about to
// be read anyway (a FUSE disk pulled without unmount may still show cached attributes).
std::optional<std::filesystem::path> part_not_connected(const GameDisks& game, const std::vector<MountEntry>& table,
                                                        MountLook look = MountLook::Cached);

// The game folder on its own disk mounted elsewhere now (the volume id tells it), when the
// recorded mount point holds no longer that disk.
std::optional<std::filesystem::path> game_folder_on_its_disk_elsewhere(const GameDisks& game,
                                                                       const std::vector<MountEntry>& table);

// What "game-disks.json" holds: each game's disks, and the disk of each install folder used.
struct DiskRecords {
    std::map<std::string, GameDisks> games;
    std::map<std::string, DiskIdentity> install_folders;
};

// Reads what is valid; anything else counts as not recorded.
DiskRecords parse_disk_records(const nlohmann::json& value);
nlohmann::ordered_json disk_records_to_json(const DiskRecords& records);

}  // namespace tolvane
