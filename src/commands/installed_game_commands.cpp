#include "commands/installed_game_commands.h"

#include <exception>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include <unistd.h>

#include "api/api_request.h"
#include "cache/response_cache.h"
#include "installer/download_queue.h"
#include "installer/game_locations.h"
#include "installer/install_registry.h"
#include "installer/installed_record.h"
#include "installer/manifest.h"
#include "installer/uninstall.h"
#include "launch/running_game_records.h"
#include "platform/annotate_game.h"
#include "state/app_state.h"
#include "state/json_text.h"
#include "state/platform_profile.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool file_entry_is_bad(const FileEntry& entry, const fs::path& path, FileHasher& hasher)
{
    std::error_code error;
    if (entry.l) return !fs::is_symlink(fs::symlink_status(path, error)) || error;
    auto size = fs::file_size(path, error);
    // The size first: a file of the wrong size is not read.
    if (error || size != entry.s) return true;
    auto digest = hasher.sha256_hex(path);
    return !digest || *digest != entry.h;
}

// A game whose disk isn't connected can't be removed, and waiting for the disk may mean forever
// (a stick lost): it is forgotten, its files left where they are, so it can be installed again.
Result<json> forget_game_on_disk_not_connected(const AppHandle& app, const std::string& game)
{
    AppState& state = *app.state;
    std::optional<GameOnDiskNotConnected> away;
    {
        auto turn = state.game_operations.wait_for_turn(game);
        if (is_game_running(app, game)) return fail("game_running", "Close the game first");
        auto found = games_on_disks_not_connected(state, game);
        if (!found.empty()) {
            away = std::move(found.front());
            if (auto forgotten = forget_install(state, game); !forgotten)
                return fail("uninstall_failed",
                            "The list of installed games couldn't be saved: " + forgotten.error().message);
            // Only a linked part is away: without its record, the folder still there is not taken
            // for an installed game again at the next start.
            const fs::path& folder = away->game.folder;
            auto record = away->part != folder ? read_install_record(folder) : std::nullopt;
            if (record && record->slug == game) (void)::unlink((folder / INSTALL_RECORD_FILE).c_str());
        }
    }
    // The disk came back meanwhile: the game is removed as any other.
    if (!away) {
        auto removed = uninstall_task(app, game);
        if (!removed) return std::unexpected(std::move(removed.error()));
        return json(nullptr);
    }
    {
        std::lock_guard lock(state.available_updates_mutex);
        state.available_updates.erase(game);
    }
    remove_partial_downloads(state, game);
    emit_to_main(app, "game://uninstalled", json{{"slug", game}});
    return json{{"forgotten", true},
                {"message", away->game.title + " is removed from your games; its files stay on the disk that isn't "
                                               "connected: " + to_valid_utf8(away->part.string())}};
}

}  // namespace

json verify_files(const InstallRecord& record)
{
    // Each entry is checked as the file list streams past, so a game of any size verifies in
    // fixed memory; the report counts only when the whole list turned out valid.
    json listed = json::array();
    std::uint64_t bad_count = 0;
    std::uint64_t checked = 0;
    FileHasher hasher;
    bool read = read_manifest_entries(record.dir, [&](FileEntry&& entry) {
        auto relative = safe_relative_path(entry.p);
        // An entry that names no file of the folder cannot be checked: it is bad, never passed.
        if (relative) {
            ++checked;
            if (!file_entry_is_bad(entry, fs::path(record.dir) / *relative, hasher)) return;
        }
        if (bad_count++ < VERIFY_LISTED_BAD_FILES) listed.push_back(std::move(entry.p));
    });
    if (!read)
        return json{{"bad", json::array()},
                    {"checked", 0},
                    {"error", "No file list for this install. Reinstall to repair."},
                    {"ok", false}};
    json report{{"bad", std::move(listed)}, {"bad_count", bad_count}, {"checked", checked}, {"ok", bad_count == 0}};
    // Files that match the list still belong to an update or uninstall that stopped partway: the
    // next placement's files are not all in, or the removal took some.
    if (needs_repair(record)) {
        report["ok"] = false;
        report["error"] = "The last update or uninstall of this game stopped partway. Repair the game to mend it.";
    }
    return report;
}

Result<json> install_game(const AppHandle& app, std::string_view slug, bool force)
{
    if (!is_valid_slug(slug)) return fail("bad_slug", "Invalid game id");
    std::string game_slug(slug);
    const std::string cache_key = "game-" + game_slug;
    json game;
    if (auto answer = api_request(app, "GET", "/games/" + game_slug)) {
        game = std::move(*answer);
        annotate_game(game);
        cache_put(*app.state, cache_key, game);
    } else if (auto cached = cache_read(*app.state, cache_key)) {
        game = std::move(*cached);
    } else {
        return std::unexpected(std::move(answer.error()));
    }
    if (game.is_object() && !game.contains("_dl")) annotate_game(game);

    json dl = game.is_object() && game.contains("_dl") ? game["_dl"] : json(nullptr);
    std::string title = game.is_object() && game.contains("title") && game["title"].is_string()
                            ? game["title"].get<std::string>()
                            : game_slug;
    const json* build = json_member(dl, "build");
    if (build && !build->is_null()) {
        if (auto refused = refuse_game_on_disk_not_connected(*app.state, game_slug, title); !refused)
            return std::unexpected(std::move(refused.error()));
        if (!force) {
            std::optional<std::int64_t> installed_build;
            {
                std::shared_lock lock(app.state->installed_mutex);
                auto found = app.state->installed.find(game_slug);
                if (found != app.state->installed.end()) installed_build = found->second.build_id;
            }
            const json* id = json_member(*build, "id");
            auto build_id = id ? json_as_i64(*id) : std::nullopt;
            if (installed_build && build_id && *build_id == *installed_build) return json{{"action", "installed"}};
        }
        auto version = json_string_member(dl, "version").value_or("");
        auto queued = enqueue_download(app, game_slug, title, version, *build);
        if (!queued) return std::unexpected(std::move(queued.error()));
        return json{{"action", "queued"}};
    }
    const json* web = json_member(dl, "web");
    if (web && !web->is_null()) {
        const json* url = json_member(*web, "play_url");
        return json{{"action", "web"}, {"title", title}, {"url", url ? *url : json(nullptr)}};
    }
    const json* android = json_member(dl, "android");
    if (android && !android->is_null()) {
        json url = nullptr;
        auto download_url = json_string_member(*android, "download_url");
        if (download_url && !download_url->empty()) {
            url = *download_url;
        } else if (auto plain = json_string_member(*android, "url")) {
            url = *plain;
        }
        return json{{"action", "android"}, {"title", title}, {"url", url}};
    }
    return fail("no_build", title + " isn't available for " + std::string(platform_profile::OS_DISPLAY_NAME) + " yet");
}

Result<json> uninstall_game(const AppHandle& app, std::string_view slug)
{
    if (!is_valid_slug(slug)) return fail("bad_slug", "Invalid game id");
    try {
        return run_on_blocking_pool(*app.runtime, [app, game = std::string(slug)]() -> Result<json> {
            auto removed = uninstall_task(app, game);
            if (removed) return json(nullptr);
            if (removed.error().code != "disk_not_connected") return std::unexpected(std::move(removed.error()));
            return forget_game_on_disk_not_connected(app, game);
        });
    } catch (const std::exception& failure) {
        return fail("uninstall_failed", failure.what());
    }
}

Result<json> verify_game(const AppHandle& app, std::string_view slug)
{
    try {
        return run_on_blocking_pool(*app.runtime, [app, game = std::string(slug)]() -> Result<json> {
            // A game on a disk that is unplugged is still installed, registered or not.
            if (auto refused = refuse_game_on_disk_not_connected(*app.state, game); !refused)
                return std::unexpected(std::move(refused.error()));
            if (auto record = installed_record(*app.state, game); !record) return std::unexpected(std::move(record.error()));
            // In the game's turn, so no build is placed and no uninstall deletes while it is read;
            // the record is looked up again, as the one before the wait may be gone.
            auto turn = app.state->game_operations.wait_for_turn(game);
            auto record = installed_record(*app.state, game);
            if (!record) return std::unexpected(std::move(record.error()));
            json report = verify_files(*record);
            // Files that could not be read because their disk went meanwhile (a stick pulled
            // without unmount) are not damaged: the disk is named instead.
            if (report.value("ok", false) != true) {
                if (auto refused = refuse_game_on_disk_not_connected(*app.state, game); !refused)
                    return std::unexpected(std::move(refused.error()));
            }
            return report;
        });
    } catch (const std::exception& failure) {
        return fail("verify_failed", failure.what());
    }
}

}  // namespace tolvane
