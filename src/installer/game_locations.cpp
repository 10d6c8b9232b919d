/*
 * Works out where games lie and refuses operations that would place a game folder over another or
 * work on a disk that isn't connected. game_locations gathers every registered game's folder and
 * every unreadable entry's folder under the shared lock on the registry.
 * games_on_disks_not_connected pairs those folders with the records in "game-disks.json" and the
 * mount table through part_not_connected. FolderTrail compares folders by the file identity of the
 * folder and of each folder above it, and falls back to their spellings when a folder can't be
 * reached. game_holding, refuse_game_folder_over_others and installation_roots all build on
 * FolderTrail.
 */
#include "installer/game_locations.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/game_disks.h"
#include "installer/install_registry.h"
#include "state/app_state.h"
#include "state/file_io.h"
#include "state/folders.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// The path goes through to_valid_utf8, so a folder name that isn't UTF-8 still gives a readable
// message; `relation` finishes the sentence, e.g. "is the install folder".
AppError game_folder_error(const fs::path& game_folder, const std::string& relation)
{
    return AppError{"game_folder", "Can't install into " + to_valid_utf8(game_folder.string()) + ": it " + relation, 0};
}

// `what` is a game's title or "the install folder"; `folder` is the place that can't be reached.
AppError disk_not_connected_error(std::string_view what, const fs::path& folder)
{
    return AppError{"disk_not_connected",
                    "The disk that holds " + std::string(what) + " isn't connected: " + to_valid_utf8(folder.string()), 0};
}

}  // namespace

std::vector<GameOnDiskNotConnected> games_on_disks_not_connected(const AppState& state, std::string_view only)
{
    std::vector<GameOnDiskNotConnected> away;
    auto locations = game_locations(state);
    // An empty `only` keeps every game; a slug that matches no game leaves nothing, and the
    // function returns at once.
    std::erase_if(locations, [only](const GameLocation& game) { return !only.empty() && game.slug != only; });
    // Returning here means neither the records file nor the mount table is read.
    if (locations.empty()) return away;
    DiskRecords records = read_disk_records(state);
    auto table = read_mount_table();
    // One game is looked at for work on its files, which reads them next anyway; the listing of
    // every game keeps to cached attributes.
    MountLook look = only.empty() ? MountLook::Cached : MountLook::Fresh;
    for (auto& game : locations) {
        auto recorded = records.games.find(game.slug);
        // A game recorded without its disks (by an older launcher) is told away only by its own
        // folder: a link of the user's that can't be followed, or a disk pulled without unmount.
        // A folder gone otherwise counts as removed by hand: nothing tells otherwise.
        bool known = recorded != records.games.end() && normal_absolute_path(recorded->second.dir) == game.folder;
        auto part =
            part_not_connected(known ? recorded->second : GameDisks{game.folder.string(), {}, {}, {}}, table, look);
        if (!part) continue;
        // The recorded title replaces only a title that fell back to the slug, meaning an
        // unreadable record or one with an empty title.
        if (known && game.title == game.slug && !recorded->second.title.empty()) game.title = recorded->second.title;
        away.push_back({std::move(game), std::move(*part)});
    }
    return away;
}

// An empty slug, or a game whose disks are all there, passes; otherwise the first game found is
// refused.
Result<void> refuse_game_on_disk_not_connected(const AppState& state, std::string_view slug, std::string_view title)
{
    if (slug.empty()) return {};
    auto away = games_on_disks_not_connected(state, slug);
    if (away.empty()) return {};
    const auto& game = away.front().game;
    // The caller's title is used only when the game's own title is just its slug and a caller
    // title was given; e.g. slug "abc", title "abc" and caller title "Abc Quest" make the message
    // name "Abc Quest".
    bool titled = game.title != game.slug || title.empty();
    return std::unexpected(disk_not_connected_error(titled ? std::string_view(game.title) : title, away.front().part));
}

Result<void> refuse_install_folder_not_connected(const AppState& state, const fs::path& root)
{
    // A root that can't be made absolute and normal is let through.
    auto folder = normal_absolute_path(root.native());
    if (!folder) return {};
    DiskRecords records = read_disk_records(state);
    if (records.install_folders.empty()) return {};
    std::error_code error;
    // The resolved spelling is used below only when it could be worked out (error unset).
    fs::path resolved = fs::weakly_canonical(*folder, error);
    auto table = read_mount_table();
    for (const auto& [recorded, disk] : records.install_folders) {
        // The recorded folder itself, or any folder on that disk's mount point but the root's.
        bool on_it = normal_absolute_path(recorded) == folder ||
                     (disk.mount_point.has_relative_path() &&
                      (lies_within(*folder, disk.mount_point) || (!error && lies_within(resolved, disk.mount_point))));
        // Another disk mounted there is a disk all the same: only a bare folder, or none, is refused.
        if (on_it && !something_mounted_at(disk.mount_point, table))
            return std::unexpected(disk_not_connected_error("the install folder", *folder));
    }
    return {};
}

Result<void> refuse_disk_not_connected(const AppState& state, std::string_view slug, std::string_view title,
                                       const fs::path& root)
{
    // The game check runs first, so its refusal is the one reported when both would refuse.
    if (auto refused = refuse_game_on_disk_not_connected(state, slug, title); !refused) return refused;
    return refuse_install_folder_not_connected(state, root);
}

FolderTrail FolderTrail::of(const fs::path& folder)
{
    FolderTrail trail;
    // When the folder can't be made absolute, its lexically normal form as given stands in.
    fs::path normal = normal_absolute_path(folder.native()).value_or(folder.lexically_normal());
    trail.spellings.push_back(normal);
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(normal, error);
    // A second spelling is kept only when resolving changes the path, so a folder that can't be
    // resolved has one spelling.
    if (!error && resolved != normal) trail.spellings.push_back(resolved);
    trail.self = identity_of(normal);
    // Folders above it as it resolves: a link on the way leads where the folder really lies.
    for (fs::path above = error ? normal : resolved;; above = above.parent_path()) {
        if (auto identity = identity_of(above)) trail.upward.push_back(*identity);
        // parent_path of "/" is "/" again, so without this break the loop would never end.
        if (!above.has_relative_path()) break;
    }
    // This puts `self` at the front when the walk didn't begin with it, so `outer.self` can also
    // match the folder itself.
    if (trail.self && (trail.upward.empty() || trail.upward.front() != *trail.self))
        trail.upward.insert(trail.upward.begin(), *trail.self);
    return trail;
}

bool FolderTrail::is_or_lies_within(const FolderTrail& outer) const
{
    // When `outer` can be reached, only identities decide. For example, "/games/x" with an upward
    // list of x, /games and / lies within "/games".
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
    // The installed records and the unreadable entries are both read under one shared lock.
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
    // The trail of `folder` is built once; registered games are tried before unreadable entries,
    // each group in slug order.
    FolderTrail trail = FolderTrail::of(folder);
    for (auto& location : game_locations(state))
        if (trail.is_or_lies_within(FolderTrail::of(location.folder))) return location;
    return std::nullopt;
}

Result<void> refuse_game_folder_over_others(const AppState& state, const fs::path& root, const std::string& slug)
{
    fs::path game_folder = root / slug;
    FolderTrail game = FolderTrail::of(game_folder);
    // The game folder may neither be nor hold the configured install root or the `root` given.
    for (const auto& install_folder : {install_root(state), root}) {
        FolderTrail install = FolderTrail::of(install_folder);
        if (install.is_or_lies_within(game))
            return std::unexpected(game_folder_error(
                game_folder, game.self && game.self == install.self ? "is the install folder" : "holds the install folder"));
    }
    for (const auto& other : game_locations(state)) {
        // The game's own folder is skipped, so installing again into the same folder passes.
        if (other.slug == slug) continue;
        FolderTrail other_trail = FolderTrail::of(other.folder);
        std::string what = "the folder of the installed game " + other.title;
        // Both directions are checked: the other folder inside this one (is or holds), then this
        // one inside the other.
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
    // Each game folder's parent is where that game was installed.
    for (const auto& location : game_locations(state)) roots.push_back(location.folder.parent_path());
    std::vector<fs::path> distinct;
    std::vector<FolderTrail::Identity> seen;
    for (auto& root : roots) {
        auto identity = identity_of(root);
        // A root that can't be identified is dropped, and so is each later root with the same
        // identity; the install root comes first when it can be reached.
        if (!identity || std::ranges::find(seen, *identity) != seen.end()) continue;
        seen.push_back(*identity);
        distinct.push_back(std::move(root));
    }
    return distinct;
}

}  // namespace tolvane
