#include "installer/uninstall.h"

#include <mutex>
#include <shared_mutex>

#include "installer/download_queue.h"
#include "installer/installed_record.h"
#include "state/app_state.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {
constexpr int UNINSTALL_WAIT_STEPS = 300;
constexpr std::chrono::milliseconds UNINSTALL_WAIT_STEP{50};
}  // namespace

Result<void> uninstall_task(const AppHandle& app, std::string_view slug)
{
    AppState& state = *app.state;
    std::string game(slug);
    if (is_running(state, game)) return fail("game_running", "Close the game first");
    if (is_download_pending(state, game)) {
        cancel_download(app, game);
        // A running download ends at its next chunk, but an install already under way
        // finishes: wait for the job to leave, so its folder is never deleted under it and
        // its record never comes back after the removal.
        for (int wait = 0; is_download_pending(state, game); ++wait) {
            if (wait == UNINSTALL_WAIT_STEPS) return fail("busy", "Wait for the download to finish");
            app.clock->sleep_for(UNINSTALL_WAIT_STEP);
        }
    }
    // Taken only once no job of the game is left: a job waits for this turn before it places
    // its build. A second uninstall waits here too, then finds the game gone.
    auto turn = state.game_operations.wait_for_turn(game);
    auto record = installed_record(state, game);
    if (!record) return std::unexpected(std::move(record.error()));

    auto marker = read_install_record(record->dir);
    if (marker && marker->slug == game) {
        std::error_code error;
        fs::remove_all(record->dir, error);
        if (error) return fail("uninstall_failed", "Couldn't remove files: " + error.message());
    }
    {
        std::unique_lock lock(state.installed_mutex);
        state.installed.erase(game);
    }
    save_installs_index(state);
    {
        std::lock_guard lock(state.available_updates_mutex);
        state.available_updates.erase(game);
    }
    emit_to_main(app, "game://uninstalled", nlohmann::json{{"slug", game}});
    return {};
}

}  // namespace tolvane
