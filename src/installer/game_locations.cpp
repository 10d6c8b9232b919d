#include "installer/game_locations.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state/app_state.h"
#include "state/file_io.h"
#include "state/folders.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

std::optional<FolderTrail::Identity> identity_of(const fs::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FolderTrail::Identity{info.st_dev, info.st_ino};
}

AppError game_folder_error(const fs::path& game_folder, const std::string& relation)
{
    return AppError{"game_folder", "Can't install into " + to_valid_utf8(game_folder.string()) + ": it " + relation, 0};
}

// How far a path leads: the deepest folder on its way that is there, and how many names below
// it are missing (none when the whole path is there).
struct Reach {
    fs::path nearest;
    std::size_t missing = 0;
};

constexpr int MOST_LINKS_FOLLOWED = 40;

// Walks the path from the root name by name, following links as the system would; nothing when
// the walk ends other than at a missing name (a loop, a file on the way, no permission).
std::optional<Reach> reach_of(const fs::path& path)
{
    std::deque<fs::path> left(path.begin(), path.end());
    fs::path current = "/";
    int links = 0;
    while (!left.empty()) {
        fs::path part = std::move(left.front());
        left.pop_front();
        if (part.empty() || part == "." || part == "/") continue;
        if (part == "..") {
            current = current.parent_path();
            continue;
        }
        fs::path next = current / part;
        struct stat info {};
        if (::lstat(next.c_str(), &info) != 0) {
            if (errno != ENOENT) return std::nullopt;
            return Reach{current, left.size() + 1};
        }
        if (S_ISLNK(info.st_mode)) {
            if (++links > MOST_LINKS_FOLLOWED) return std::nullopt;
            std::error_code error;
            fs::path target = fs::read_symlink(next, error);
            if (error) return std::nullopt;
            if (target.is_absolute()) current = "/";
            left.insert(left.begin(), target.begin(), target.end());
            continue;
        }
        if (!S_ISDIR(info.st_mode)) return left.empty() ? std::optional<Reach>(Reach{next, 0}) : std::nullopt;
        current = std::move(next);
    }
    return Reach{current, 0};
}

// An empty folder with nothing mounted on it: where a disk is mounted when it is connected.
bool is_bare_mount_point(const fs::path& folder)
{
    struct stat info {}, above {};
    if (!folder.has_relative_path() || ::stat(folder.c_str(), &info) != 0 ||
        ::stat(folder.parent_path().c_str(), &above) != 0 || info.st_dev != above.st_dev)
        return false;
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = descriptor < 0 ? nullptr : ::fdopendir(descriptor);
    if (!listing) {
        if (descriptor >= 0) ::close(descriptor);
        return false;
    }
    bool empty = true;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(listing);
    return empty;
}

AppError disk_not_connected_error(std::string_view what, const fs::path& folder)
{
    return AppError{"disk_not_connected",
                    "The disk that holds " + std::string(what) + " isn't connected: " + to_valid_utf8(folder.string()), 0};
}

}  // namespace

bool lies_on_disk_not_connected(const fs::path& folder)
{
    auto reach = reach_of(folder);
    if (!reach || reach->missing == 0 || !is_bare_mount_point(reach->nearest)) return false;
    struct stat info {};
    bool is_link = ::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    return reach->missing > 1 || is_link;
}

Result<void> refuse_game_on_disk_not_connected(const AppState& state, std::string_view slug, std::string_view title)
{
    std::optional<GameLocation> game;
    for (auto& location : game_locations(state))
        if (location.slug == slug) game = std::move(location);
    if (!game || !lies_on_disk_not_connected(game->folder)) return {};
    bool titled = game->title != game->slug || title.empty();
    return std::unexpected(disk_not_connected_error(titled ? std::string_view(game->title) : title, game->folder));
}

Result<void> refuse_install_folder_not_connected(const AppState& state, const fs::path& root)
{
    auto folder = normal_absolute_path(root.native());
    if (!folder) return {};
    for (const auto& location : game_locations(state))
        if (location.folder.parent_path() == *folder && lies_on_disk_not_connected(location.folder))
            return std::unexpected(disk_not_connected_error("the install folder", *folder));
    return {};
}

Result<void> refuse_disk_not_connected(const AppState& state, std::string_view slug, std::string_view title,
                                       const fs::path& root)
{
    if (auto refused = refuse_game_on_disk_not_connected(state, slug, title); !refused) return refused;
    return refuse_install_folder_not_connected(state, root);
}

FolderTrail FolderTrail::of(const fs::path& folder)
{
    FolderTrail trail;
    fs::path normal = normal_absolute_path(folder.native()).value_or(folder.lexically_normal());
    trail.spellings.push_back(normal);
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(normal, error);
    if (!error && resolved != normal) trail.spellings.push_back(resolved);
    trail.self = identity_of(normal);
    // Folders above it as it resolves: a link on the way leads where the folder really lies.
    for (fs::path above = error ? normal : resolved;; above = above.parent_path()) {
        if (auto identity = identity_of(above)) trail.upward.push_back(*identity);
        if (!above.has_relative_path()) break;
    }
    if (trail.self && (trail.upward.empty() || trail.upward.front() != *trail.self))
        trail.upward.insert(trail.upward.begin(), *trail.self);
    return trail;
}

bool FolderTrail::is_or_lies_within(const FolderTrail& outer) const
{
    if (outer.self) return std::ranges::find(upward, *outer.self) != upward.end();
    // Out of reach (a disk not mounted): only its spelling can tell.
    for (const auto& inner : spellings)
        for (const auto& spelled : outer.spellings)
            if (lies_within(inner, spelled)) return true;
    return false;
}

std::vector<GameLocation> game_locations(const AppState& state)
{
    std::vector<GameLocation> locations;
    std::shared_lock lock(state.installed_mutex);
    for (const auto& [slug, record] : state.installed)
        if (auto folder = normal_absolute_path(record.dir))
            locations.push_back({slug, record.title.empty() ? slug : record.title, *folder});
    for (const auto& [slug, dir] : state.unreadable_installs)
        if (auto folder = normal_absolute_path(dir)) locations.push_back({slug, slug, *folder});
    return locations;
}

std::optional<GameLocation> game_holding(const AppState& state, const fs::path& folder)
{
    FolderTrail trail = FolderTrail::of(folder);
    for (auto& location : game_locations(state))
        if (trail.is_or_lies_within(FolderTrail::of(location.folder))) return location;
    return std::nullopt;
}

Result<void> refuse_game_folder_over_others(const AppState& state, const fs::path& root, const std::string& slug)
{
    fs::path game_folder = root / slug;
    FolderTrail game = FolderTrail::of(game_folder);
    for (const auto& install_folder : {install_root(state), root}) {
        FolderTrail install = FolderTrail::of(install_folder);
        if (install.is_or_lies_within(game))
            return std::unexpected(game_folder_error(
                game_folder, game.self && game.self == install.self ? "is the install folder" : "holds the install folder"));
    }
    for (const auto& other : game_locations(state)) {
        if (other.slug == slug) continue;
        FolderTrail other_trail = FolderTrail::of(other.folder);
        std::string what = "the folder of the installed game " + other.title;
        if (other_trail.is_or_lies_within(game)) {
            bool same = game.self && game.self == other_trail.self;
            return std::unexpected(game_folder_error(game_folder, (same ? "is " : "holds ") + what));
        }
        if (game.is_or_lies_within(other_trail)) return std::unexpected(game_folder_error(game_folder, "lies within " + what));
    }
    return {};
}

std::vector<fs::path> installation_roots(const AppState& state)
{
    std::vector<fs::path> roots{install_root(state)};
    for (const auto& location : game_locations(state)) roots.push_back(location.folder.parent_path());
    std::vector<fs::path> distinct;
    std::vector<FolderTrail::Identity> seen;
    for (auto& root : roots) {
        auto identity = identity_of(root);
        if (!identity || std::ranges::find(seen, *identity) != seen.end()) continue;
        seen.push_back(*identity);
        distinct.push_back(std::move(root));
    }
    return distinct;
}

}  // namespace tolvane
