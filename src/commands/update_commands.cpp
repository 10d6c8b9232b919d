/*
 * Drives a launcher self-update from the update kept in state through to a restart. When nothing
 * is kept, one check runs first. Every failure after the lifecycle check is wrapped by
 * update_failed under the code "updater".
 */
#include "commands/update_commands.h"

#include <cstdint>

#include "state/app_state.h"
#include "updates/launcher_update.h"
#include "updates/updater.h"

namespace tolvane {

namespace {

std::unexpected<AppError> update_failed(const std::string& reason)
{
    return fail("updater", "Launcher update failed: " + reason);
}

}  // namespace

Result<void> launcher_install_update(const AppHandle& app)
{
    AppState& state = *app.state;
    // Taking the kept update removes it from state. If none is kept, one check runs and the take
    // is tried again; still none answers no_update.
    auto update = take_pending_launcher_update(state);
    if (!update) {
        auto checked = check_launcher_update(app);
        if (!checked) return std::unexpected(std::move(checked.error()));
        update = take_pending_launcher_update(state);
        if (!update) return fail("no_update", "Already up to date");
    }
    // This is checked before downloading, so a launcher without a lifecycle fails without fetching
    // the package.
    if (!app.lifecycle) return update_failed("this launcher cannot restart itself");

    // The callback receives each chunk's length, so a running total is kept here. For example,
    // chunks of 100 and 250 bytes send downloaded 100 and then 350, with total null when the
    // length is unknown.
    std::uint64_t downloaded = 0;
    auto package = download_launcher_package(
        app.updater, *state.download_http, *update, [&](std::uint64_t length, std::optional<std::uint64_t> total) {
            downloaded += length;
            nlohmann::json progress = nlohmann::json::object();
            progress["downloaded"] = downloaded;
            progress["total"] = total ? nlohmann::json(*total) : nlohmann::json(nullptr);
            emit_to_main(app, "launcher://progress", progress);
        });
    if (!package) return update_failed(package.error());
    if (auto installed = install_launcher_package(std::move(*package), *app.lifecycle); !installed)
        return update_failed(installed.error());
    // The restart comes last, once the package is in place, and starts the updater's executable
    // path.
    if (auto restarted = app.lifecycle->restart(app.updater.executable); !restarted)
        return update_failed("the new launcher could not be started: " + restarted.error());
    return {};
}

}  // namespace tolvane
