#include "installer/game_disks.h"

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "installer/disk/file_identity.h"
#include "state/file_io.h"
#include "state/json_text.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

DiskIdentity disk_identity_of(const MountEntry& entry)
{
    return DiskIdentity{entry.mount_point, entry.fs_type, entry.source, entry.root, entry.device};
}

// What stays the same when the same disk is plugged in again: its type, the folder of it that is
// mounted and, for FUSE and network file systems, the source ("user@host:/path", the folder a
// pass-through shows). A device node ("/dev/sdb1") and the major:minor number are not compared: a
// disk plugged in again may get the next free ones, and FUSE gets a new number at every mount.
bool shows_the_disk(const MountEntry& entry, const DiskIdentity& disk)
{
    auto device_node = [](std::string_view source) { return source.starts_with("/dev/"); };
    return entry.fs_type == disk.fs_type && entry.root == disk.root &&
           (entry.source == disk.source || (device_node(entry.source) && device_node(disk.source)));
}

bool is_link(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::optional<DiskIdentity> identity_from_json(const nlohmann::json& value)
{
    if (!value.is_object()) return std::nullopt;
    DiskIdentity disk;
    for (auto [key, field] : {std::pair{"fs_type", &disk.fs_type}, std::pair{"source", &disk.source},
                              std::pair{"root", &disk.root}, std::pair{"device", &disk.device}}) {
        auto found = value.find(key);
        if (found == value.end() || !found->is_string()) return std::nullopt;
        *field = found->get<std::string>();
    }
    auto point = value.find("mount_point");
    if (point == value.end() || !point->is_string()) return std::nullopt;
    disk.mount_point = point->get<std::string>();
    if (!disk.mount_point.is_absolute()) return std::nullopt;
    return disk;
}

nlohmann::ordered_json identity_to_json(const DiskIdentity& disk)
{
    return nlohmann::ordered_json{{"mount_point", to_valid_utf8(disk.mount_point.string())},
                                  {"fs_type", to_valid_utf8(disk.fs_type)},
                                  {"source", to_valid_utf8(disk.source)},
                                  {"root", to_valid_utf8(disk.root)},
                                  {"device", disk.device}};
}

std::optional<GameDisks> game_from_json(const nlohmann::json& value)
{
    if (!value.is_object()) return std::nullopt;
    auto dir = value.find("dir");
    auto title = value.find("title");
    auto disk = identity_from_json(value.value("disk", nlohmann::json()));
    if (dir == value.end() || !dir->is_string() || !disk) return std::nullopt;
    GameDisks game{dir->get<std::string>(), title != value.end() && title->is_string() ? title->get<std::string>() : "",
                   *disk, {}};
    auto links = value.find("links");
    if (links != value.end() && links->is_array()) {
        for (const auto& link : *links) {
            if (!link.is_object()) continue;
            auto path = link.value("path", nlohmann::json());
            auto target = link.value("target", nlohmann::json());
            auto linked_disk = identity_from_json(link.value("disk", nlohmann::json()));
            if (path.is_string() && target.is_string() && linked_disk)
                game.links.push_back({path.get<std::string>(), target.get<std::string>(), *linked_disk});
        }
    }
    return game;
}

}  // namespace

std::optional<DiskIdentity> disk_holding(const fs::path& path, const std::vector<MountEntry>& table)
{
    auto entry = mount_holding(path, table);
    if (!entry || !*entry) return std::nullopt;
    return disk_identity_of(**entry);
}

namespace {

enum class MountPointState { Unknown, Gone, Holds };

// What the folder shows now. Gone: the folder itself (the desktop removes it with the disk), or a
// FUSE file system whose program ended. Cached attributes are enough, so a network server that
// does not answer holds nobody up.
MountPointState look_at_mount_point(const fs::path& mount_point, const std::vector<MountEntry>& table,
                                    const MountEntry*& shown)
{
    shown = nullptr;
    if (table.empty()) return MountPointState::Unknown;
    auto entry = mount_holding(mount_point, table, MountLook::Cached);
    if (!entry) {
        int error = entry.error();
        return error == ENOENT || error == ENOTDIR || error == ENOTCONN ? MountPointState::Gone
                                                                        : MountPointState::Unknown;
    }
    shown = *entry;
    return shown ? MountPointState::Holds : MountPointState::Unknown;
}

}  // namespace

bool disk_is_connected(const DiskIdentity& disk, const std::vector<MountEntry>& table)
{
    const MountEntry* entry = nullptr;
    switch (look_at_mount_point(disk.mount_point, table, entry)) {
    case MountPointState::Unknown: return true;
    case MountPointState::Gone: return false;
    case MountPointState::Holds: break;
    }
    // Unmounted, the folder shows the file system above it, whose mount point lies higher up.
    return entry->mount_point == disk.mount_point && shows_the_disk(*entry, disk);
}

bool something_mounted_at(const fs::path& mount_point, const std::vector<MountEntry>& table)
{
    const MountEntry* entry = nullptr;
    switch (look_at_mount_point(mount_point, table, entry)) {
    case MountPointState::Unknown: return true;
    case MountPointState::Gone: return false;
    case MountPointState::Holds: break;
    }
    return entry->mount_point == mount_point;
}

std::optional<GameDisks> disks_of_game(const std::string& dir, const std::string& title, bool walk,
                                       const std::vector<LinkedPart>& recorded, const std::vector<MountEntry>& table)
{
    fs::path folder(dir);
    std::error_code error;
    if (!fs::is_directory(folder, error)) return std::nullopt;
    auto disk = disk_holding(folder, table);
    if (!disk) return std::nullopt;
    GameDisks game{dir, title, *disk, {}};
    // Whether the link resolves; one leading onto another file system is kept as a linked part.
    auto look_at = [&](const std::string& relative) {
        std::error_code failed;
        fs::path target = fs::canonical(folder / relative, failed);
        if (failed) return false;
        auto where = disk_holding(target, table);
        if (where && *where != game.disk) game.links.push_back({relative, target, *where});
        return true;
    };
    if (!walk) {
        for (const auto& link : recorded)
            if (is_link(folder / link.path) && !look_at(link.path)) game.links.push_back(link);
        return game;
    }
    struct stat top {};
    if (::stat(folder.c_str(), &top) != 0) return game;
    auto options = fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator entry(folder, options, error), end; !error && entry != end;
         entry.increment(error)) {
        auto status = entry->symlink_status(error);
        if (error) break;
        if (fs::is_symlink(status)) {
            look_at(entry->path().lexically_relative(folder).generic_string());
        } else if (fs::is_directory(status)) {
            // A file system mounted inside the game folder is not the game's.
            struct stat inner {};
            if (::lstat(entry->path().c_str(), &inner) != 0 || !same_file_system(inner, top))
                entry.disable_recursion_pending();
        }
    }
    return game;
}

std::optional<fs::path> part_not_connected(const GameDisks& game, const std::vector<MountEntry>& table)
{
    if (!disk_is_connected(game.disk, table)) return fs::path(game.dir);
    for (const auto& link : game.links)
        if (is_link(fs::path(game.dir) / link.path) && !disk_is_connected(link.disk, table)) return link.target;
    return std::nullopt;
}

DiskRecords parse_disk_records(const nlohmann::json& value)
{
    DiskRecords records;
    if (!value.is_object()) return records;
    auto games = value.find("games");
    if (games != value.end() && games->is_object())
        for (const auto& [slug, game] : games->items())
            if (auto parsed = game_from_json(game)) records.games[slug] = std::move(*parsed);
    auto folders = value.find("install_folders");
    if (folders != value.end() && folders->is_object())
        for (const auto& [folder, disk] : folders->items())
            if (auto parsed = identity_from_json(disk)) records.install_folders[folder] = std::move(*parsed);
    return records;
}

nlohmann::ordered_json disk_records_to_json(const DiskRecords& records)
{
    nlohmann::ordered_json games = nlohmann::ordered_json::object();
    for (const auto& [slug, game] : records.games) {
        nlohmann::ordered_json links = nlohmann::ordered_json::array();
        for (const auto& link : game.links)
            links.push_back({{"path", to_valid_utf8(link.path)},
                             {"target", to_valid_utf8(link.target.string())},
                             {"disk", identity_to_json(link.disk)}});
        games[slug] = {{"dir", to_valid_utf8(game.dir)},
                       {"title", to_valid_utf8(game.title)},
                       {"disk", identity_to_json(game.disk)},
                       {"links", std::move(links)}};
    }
    nlohmann::ordered_json folders = nlohmann::ordered_json::object();
    for (const auto& [folder, disk] : records.install_folders) folders[to_valid_utf8(folder)] = identity_to_json(disk);
    return {{"games", std::move(games)}, {"install_folders", std::move(folders)}};
}

}  // namespace tolvane
