#include "installer/game_locations.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <sys/stat.h>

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

}  // namespace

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
