/*
 * Builds the table of game, folder, cache and download commands that game_command_specs hands to
 * the dispatcher. Each run_ function decodes its named arguments through CommandArgs and rejects
 * with the bridge's text before any body runs, then calls the matching function and turns its
 * Result into an answer with command_answer. with_slug and run_download_control cover the common
 * case of a single slug argument. Entries marked Sync run on the main thread; those marked Async
 * run as tasks, among them the ones that wait on the network, the disk or the folder picker.
 */
#include <array>

#include "commands/command_args.h"
#include "commands/command_table.h"
#include "commands/download_commands.h"
#include "commands/folder_commands.h"
#include "commands/installed_game_commands.h"
#include "installer/game_locations.h"
#include "launch/native_launch.h"
#include "launch/play_web.h"
#include "updates/game_updates.h"

namespace tolvane {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Decodes the one required text argument `slug`, then runs the body with it.
template <typename Body>
CommandResult with_slug(std::string_view command, const json& raw, Body body)
{
    auto slug = CommandArgs(command, raw).text("slug");
    // A slug that cannot be decoded ends the call here, so the body never runs.
    if (!slug) return command_rejected(std::move(slug.error()));
    return command_answer(body(*slug));
}

CommandResult run_cache_get(const AppHandle& app, const json& raw)
{
    auto key = CommandArgs("cache_get", raw).text("key");
    if (!key) return command_rejected(std::move(key.error()));
    // A key with nothing cached answers null, a plain value rather than an error.
    return ordered_json(cache_get(*app.state, *key));
}

CommandResult run_cache_info(const AppHandle& app, const json&)
{
    // cache_info gives 0 when the blocking pool throws, so a failed count looks like an empty
    // cache.
    return ordered_json(cache_info(app));
}

CommandResult run_cache_clear(const AppHandle& app, const json&)
{
    // cache_clear swallows its failures, so this always answers null.
    cache_clear(app);
    return ordered_json(nullptr);
}

CommandResult run_pick_folder(const AppHandle& app, const json&)
{
    auto folder = pick_folder(app);
    // A closed picker answers null, not an error.
    return folder ? ordered_json(*folder) : ordered_json(nullptr);
}

CommandResult run_open_game_folder(const AppHandle& app, const json& raw)
{
    return with_slug("open_game_folder", raw, [&](const std::string& slug) { return open_game_folder(app, slug); });
}

CommandResult run_settings_set(const AppHandle& app, const json& raw)
{
    // A patch that is not an object reads as an empty patch, which still saves the settings and
    // answers them as they are.
    auto patch = CommandArgs("settings_set", raw).value("patch");
    if (!patch) return command_rejected(std::move(patch.error()));
    // A move of kept downloads onto another disk may take long: it waits on the blocking pool.
    return command_answer(run_on_blocking_pool(*app.runtime, [&] { return settings_set(app, *patch); }));
}

CommandResult run_play_game(const AppHandle& app, const json& raw)
{
    return with_slug("play_game", raw, [&](const std::string& slug) -> Result<void> {
        // The refusal for a game whose disk isn't connected is returned as it stands, before
        // play_game is tried.
        if (auto refused = refuse_game_on_disk_not_connected(*app.state, slug); !refused) return refused;
        return play_game(app, slug);
    });
}

CommandResult run_play_web(const AppHandle& app, const json& raw)
{
    CommandArgs args("play_web", raw);
    auto slug = args.text("slug");
    if (!slug) return command_rejected(std::move(slug.error()));
    auto title = args.text("title");
    if (!title) return command_rejected(std::move(title.error()));
    auto url = args.text("url");
    if (!url) return command_rejected(std::move(url.error()));
    // The three texts are decoded in order, and the first that fails is the rejection the page
    // sees.
    return command_answer(play_web(app, *slug, *title, *url));
}

CommandResult run_verify_game(const AppHandle& app, const json& raw)
{
    return with_slug("verify_game", raw, [&](const std::string& slug) { return verify_game(app, slug); });
}

// The four download controls take the slug as it comes: a text that names no download finds nothing.
template <void (*Control)(const AppHandle&, std::string_view)>
CommandResult run_download_control(const AppHandle& app, const json& raw, std::string_view command)
{
    auto slug = CommandArgs(command, raw).text("slug");
    if (!slug) return command_rejected(std::move(slug.error()));
    // The control reports nothing, so the answer is null even when the slug names no download.
    Control(app, *slug);
    return ordered_json(nullptr);
}

CommandResult run_dl_pause(const AppHandle& app, const json& raw)
{
    return run_download_control<dl_pause>(app, raw, "dl_pause");
}

CommandResult run_dl_resume(const AppHandle& app, const json& raw)
{
    return run_download_control<dl_resume>(app, raw, "dl_resume");
}

CommandResult run_dl_cancel(const AppHandle& app, const json& raw)
{
    return run_download_control<dl_cancel>(app, raw, "dl_cancel");
}

CommandResult run_dl_dismiss(const AppHandle& app, const json& raw)
{
    return run_download_control<dl_dismiss>(app, raw, "dl_dismiss");
}

CommandResult run_update_game(const AppHandle& app, const json& raw)
{
    return with_slug("update_game", raw, [&](const std::string& slug) { return update_game(app, slug); });
}

CommandResult run_check_game_updates(const AppHandle& app, const json&)
{
    return command_answer(check_updates(app));
}

CommandResult run_install_game(const AppHandle& app, const json& raw)
{
    CommandArgs args("install_game", raw);
    auto slug = args.text("slug");
    if (!slug) return command_rejected(std::move(slug.error()));
    // An absent flag gives an empty optional, read below as false; a flag that cannot be decoded
    // rejects.
    auto force = args.optional_flag("force");
    if (!force) return command_rejected(std::move(force.error()));
    // With force true, install_game skips its same-build check and queues the build again.
    return command_answer(install_game(app, *slug, force->value_or(false)));
}

CommandResult run_uninstall_game(const AppHandle& app, const json& raw)
{
    return with_slug("uninstall_game", raw, [&](const std::string& slug) { return uninstall_game(app, slug); });
}

// Each name is the exact text the page sends; the mode decides whether dispatch_command runs the
// body on the main thread or spawns it as a task.
constexpr std::array GAME_COMMANDS{
    CommandSpec{"cache_get", CommandMode::Sync, run_cache_get},
    CommandSpec{"dl_pause", CommandMode::Sync, run_dl_pause},
    CommandSpec{"dl_resume", CommandMode::Sync, run_dl_resume},
    CommandSpec{"dl_cancel", CommandMode::Sync, run_dl_cancel},
    CommandSpec{"dl_dismiss", CommandMode::Sync, run_dl_dismiss},
    CommandSpec{"update_game", CommandMode::Sync, run_update_game},
    CommandSpec{"play_game", CommandMode::Sync, run_play_game},
    CommandSpec{"settings_set", CommandMode::Async, run_settings_set},
    CommandSpec{"open_game_folder", CommandMode::Sync, run_open_game_folder},
    CommandSpec{"install_game", CommandMode::Async, run_install_game},
    CommandSpec{"uninstall_game", CommandMode::Async, run_uninstall_game},
    CommandSpec{"verify_game", CommandMode::Async, run_verify_game},
    CommandSpec{"check_game_updates", CommandMode::Async, run_check_game_updates},
    CommandSpec{"play_web", CommandMode::Async, run_play_web},
    CommandSpec{"pick_folder", CommandMode::Async, run_pick_folder},
    CommandSpec{"cache_info", CommandMode::Async, run_cache_info},
    CommandSpec{"cache_clear", CommandMode::Async, run_cache_clear},
};

}  // namespace

std::span<const CommandSpec> game_command_specs()
{
    // The span views a constexpr array with static storage, so it stays valid for the whole run.
    return GAME_COMMANDS;
}

}  // namespace tolvane
