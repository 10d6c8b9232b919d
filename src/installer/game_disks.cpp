#include "installer/game_disks.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/disk/file_identity.h"
#include "installer/disk/volume_id.h"
#include "state/file_io.h"
#include "state/json_text.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Volume ids read once per mount for one look at the disks: reading one may read a disk's header.
class VolumeIds {
public:
    const std::string& of(const MountEntry& entry)
    {
        auto found = known_.find(entry.mount_id);
        if (found == known_.end()) found = known_.emplace(entry.mount_id, volume_id_of(entry)).first;
        return found->second;
    }

private:
    std::map<std::uint64_t, std::string> known_;
};

DiskIdentity disk_identity_of(const MountEntry& entry, VolumeIds& volumes)
{
    return DiskIdentity{entry.mount_point, entry.fs_type, entry.source, entry.root, entry.device, volumes.of(entry)};
}

// What stays the same when the same disk is plugged in again: its type, the folder of it that is
// mounted and its volume id. Where either id is unknown (an older record, a header that can't be
// read), the source stands in for FUSE and network file systems ("user@host:/path", the folder a
// pass-through shows). A device node ("/dev/sdb1") and the major:minor number are not compared: a
// disk plugged in again may get the next free ones, and FUSE gets a new number at every mount.
bool shows_the_disk(const MountEntry& entry, const DiskIdentity& disk, VolumeIds& volumes)
{
    if (entry.fs_type != disk.fs_type || entry.root != disk.root) return false;
    if (!disk.volume.empty()) {
        const std::string& now = volumes.of(entry);
        if (volume_ids_comparable(now, disk.volume)) return now == disk.volume;
    }
    auto device_node = [](std::string_view source) { return source.starts_with("/dev/"); };
    return entry.source == disk.source || (device_node(entry.source) && device_node(disk.source));
}

bool is_link(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Where a link leads, as an absolute path (a relative target read from the link's folder).
std::optional<fs::path> link_target(const fs::path& link)
{
    std::error_code error;
    fs::path target = fs::read_symlink(link, error);
    if (error) return std::nullopt;
    return (link.parent_path() / target).lexically_normal();
}

// Cached attributes, so a network server that does not answer holds nobody up; a FUSE disk
// pulled without unmount answers ENOTCONN for what it holds no longer cached.
int look_at_path(const fs::path& path, int flags, MountLook look = MountLook::Cached)
{
    struct statx info {};
    // A fresh look asks the disk itself: a FUSE disk whose program is gone still answers from the
    // kernel's cached attributes for a moment otherwise.
    flags |= look == MountLook::Cached ? AT_STATX_DONT_SYNC : AT_STATX_FORCE_SYNC;
    return ::statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE, &info) == 0 ? 0 : errno;
}

bool out_of_reach(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ENOTCONN || error == ENODEV;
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
    // Records from before volumes were read have none: the next start where the disk is there adds it.
    auto volume = value.find("volume");
    if (volume != value.end() && volume->is_string()) disk.volume = volume->get<std::string>();
    return disk;
}

nlohmann::ordered_json identity_to_json(const DiskIdentity& disk)
{
    return nlohmann::ordered_json{{"mount_point", to_valid_utf8(disk.mount_point.string())},
                                  {"fs_type", to_valid_utf8(disk.fs_type)},
                                  {"source", to_valid_utf8(disk.source)},
                                  {"root", to_valid_utf8(disk.root)},
                                  {"device", disk.device},
                                  {"volume", to_valid_utf8(disk.volume)}};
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
            // A link that led nowhere when it was found has no disk.
            auto linked_disk = link.value("disk", nlohmann::json());
            auto identity = linked_disk.is_null() ? std::optional<DiskIdentity>(DiskIdentity{}) : identity_from_json(linked_disk);
            if (path.is_string() && target.is_string() && identity)
                game.links.push_back({path.get<std::string>(), target.get<std::string>(), *identity});
        }
    }
    return game;
}

std::optional<DiskIdentity> disk_holding(const fs::path& path, const std::vector<MountEntry>& table, VolumeIds& volumes)
{
    auto entry = mount_holding(path, table);
    if (!entry || !*entry) return std::nullopt;
    return disk_identity_of(**entry, volumes);
}

}  // namespace

std::optional<DiskIdentity> disk_holding(const fs::path& path, const std::vector<MountEntry>& table)
{
    VolumeIds volumes;
    return disk_holding(path, table, volumes);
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

bool disk_is_connected(const DiskIdentity& disk, const std::vector<MountEntry>& table, VolumeIds& volumes)
{
    // Not known (a game recorded without its disks, a link that led nowhere): nothing tells it away.
    if (disk.mount_point.empty()) return true;
    const MountEntry* entry = nullptr;
    switch (look_at_mount_point(disk.mount_point, table, entry)) {
    case MountPointState::Unknown: return true;
    case MountPointState::Gone: return false;
    case MountPointState::Holds: break;
    }
    // Unmounted, the folder shows the file system above it, whose mount point lies higher up.
    return entry->mount_point == disk.mount_point && shows_the_disk(*entry, disk, volumes);
}

}  // namespace

bool disk_is_connected(const DiskIdentity& disk, const std::vector<MountEntry>& table)
{
    VolumeIds volumes;
    return disk_is_connected(disk, table, volumes);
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

void walk_links(const fs::path& folder, const std::function<void(const std::string&)>& found)
{
    int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return;
    struct stat top_info {};
    if (::fstat(top, &top_info) != 0) {
        ::close(top);
        return;
    }
    // Folders by their path from the top, so the walk holds two descriptors however deep it goes.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string relative = std::move(pending.back());
        pending.pop_back();
        int descriptor = relative.empty() ? ::dup(top)
                                          : ::openat(top, relative.c_str(),
                                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) continue;
        struct stat info {};
        // A file system mounted inside the game folder is not the game's.
        if (::fstat(descriptor, &info) != 0 || !same_file_system(info, top_info)) {
            ::close(descriptor);
            continue;
        }
        DIR* listing = ::fdopendir(descriptor);
        if (!listing) {
            ::close(descriptor);
            continue;
        }
        std::string prefix = relative.empty() ? "" : relative + "/";
        while (const dirent* entry = ::readdir(listing)) {
            std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat each {};
                if (::fstatat(descriptor, entry->d_name, &each, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISLNK(each.st_mode) ? DT_LNK : S_ISDIR(each.st_mode) ? DT_DIR : DT_REG;
            }
            if (type == DT_LNK) found(prefix + std::string(name));
            else if (type == DT_DIR) pending.push_back(prefix + std::string(name));
        }
        ::closedir(listing);
    }
    ::close(top);
}

std::optional<GameDisks> disks_of_game(const std::string& dir, const std::string& title,
                                       const std::vector<LinkedPart>& recorded, const std::vector<MountEntry>& table)
{
    fs::path folder(dir);
    std::error_code error;
    if (!fs::is_directory(folder, error)) return std::nullopt;
    VolumeIds volumes;
    auto disk = disk_holding(folder, table, volumes);
    if (!disk) return std::nullopt;
    GameDisks game{dir, title, *disk, {}};
    // The folder's own path as it resolves, so a link inside it leading back in is told apart.
    fs::path inside = fs::canonical(folder, error);
    if (error) inside = folder;
    walk_links(folder, [&](const std::string& relative) {
        std::error_code failed;
        fs::path at = folder / relative;
        fs::path target = fs::canonical(at, failed);
        if (!failed) {
            auto where = disk_holding(target, table, volumes);
            if (where && *where != game.disk) game.links.push_back({relative, target, *where});
            return;
        }
        // Leads nowhere now: onto a disk since unplugged, or to files removed; which, only the
        // disk's return can tell. One found before keeps the disk it was on.
        auto before = std::ranges::find(recorded, relative, &LinkedPart::path);
        if (before != recorded.end()) {
            game.links.push_back(*before);
            return;
        }
        auto lead = link_target(at);
        if (lead && !lies_within(*lead, folder) && !lies_within(*lead, inside))
            game.links.push_back({relative, *lead, DiskIdentity{}});
    });
    return game;
}

std::optional<fs::path> part_not_connected(const GameDisks& game, const std::vector<MountEntry>& table,
                                           MountLook look)
{
    fs::path folder(game.dir);
    int error = look_at_path(folder, AT_SYMLINK_NOFOLLOW, look);
    if (error == ENOTCONN) return folder;
    if (error == 0 && is_link(folder)) {
        // The game folder is a link of the user's onto another disk: away when it can't be followed.
        if (out_of_reach(look_at_path(folder, 0, look))) return link_target(folder).value_or(folder);
    } else if (error == 0 && look_at_path(folder, 0, look) == ENOTCONN) {
        return folder;
    }
    VolumeIds volumes;
    if (!disk_is_connected(game.disk, table, volumes)) return folder;
    for (const auto& link : game.links) {
        fs::path at = folder / link.path;
        if (!is_link(at)) continue;
        if (out_of_reach(look_at_path(at, 0, look))) return link_target(at).value_or(link.target);
        if (!disk_is_connected(link.disk, table, volumes)) return link.target;
    }
    return std::nullopt;
}

std::optional<fs::path> game_folder_on_its_disk_elsewhere(const GameDisks& game, const std::vector<MountEntry>& table)
{
    const DiskIdentity& disk = game.disk;
    fs::path folder(game.dir);
    if (disk.volume.empty() || disk.mount_point.empty() || !lies_within(folder, disk.mount_point)) return std::nullopt;
    fs::path within = folder.lexically_relative(disk.mount_point);
    VolumeIds volumes;
    // The disk still where it was is the game's: a folder missing there is missing, whatever a
    // clone of that disk mounted elsewhere holds.
    if (disk_is_connected(disk, table, volumes)) return std::nullopt;
    for (const auto& entry : table) {
        if (entry.mount_point == disk.mount_point || entry.fs_type != disk.fs_type || entry.root != disk.root) continue;
        const std::string& volume = volumes.of(entry);
        if (volume_ids_comparable(volume, disk.volume) && volume == disk.volume)
            return (entry.mount_point / within).lexically_normal();
    }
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
                             {"disk", link.disk.mount_point.empty() ? nlohmann::ordered_json(nullptr)
                                                                    : identity_to_json(link.disk)}});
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
