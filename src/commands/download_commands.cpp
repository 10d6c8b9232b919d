/*
 * Carries out the page's download controls and game updates on the shared app state. Pause and
 * resume flip the control's paused flag, patch the progress entry's phase and emit the patched
 * entry to the page; resume also notifies download_wakeup. Cancel and dismiss hand off to the
 * queue, and update_game checks the slug before calling start_game_update.
 */
#include "commands/download_commands.h"

#include "installer/download_queue.h"
#include "state/app_state.h"
#include "state/text.h"
#include "updates/game_updates.h"

namespace tolvane {

void dl_pause(const AppHandle& app, std::string_view slug)
{
    auto control = download_control(*app.state, slug);
    // Without a control the slug has no live download: nothing changes and nothing is emitted.
    if (!control) return;
    control->paused = true;
    auto entry = patch_download_entry(*app.state, slug, [](DownloadProgress& progress) {
        progress.phase = download_phase::PAUSED;
        // The speed is zeroed so a paused entry shows no transfer rate.
        progress.bps = 0;
    });
    if (entry) emit_download_progress(app, *entry);
}

void dl_resume(const AppHandle& app, std::string_view slug)
{
    auto control = download_control(*app.state, slug);
    if (!control) return;
    control->paused = false;
    auto entry = patch_download_entry(*app.state, slug,
                                      [](DownloadProgress& progress) { progress.phase = download_phase::QUEUED; });
    if (entry) emit_download_progress(app, *entry);
    // The notify comes after the flag is cleared and the phase is QUEUED, so a waiter that wakes
    // sees the download as ready to go.
    app.state->download_wakeup.notify();
}

void dl_cancel(const AppHandle& app, std::string_view slug)
{
    cancel_download(app, slug);
}

void dl_dismiss(const AppHandle& app, std::string_view slug)
{
    // One section: an install queued meanwhile keeps its fresh entry.
    (void)dismiss_download_entry(*app.state, slug);
}

Result<nlohmann::json> update_game(const AppHandle& app, std::string_view slug)
{
    if (!is_valid_slug(slug)) return fail("bad_slug", "Invalid game id");
    auto started = start_game_update(app, slug);
    if (!started) return std::unexpected(std::move(started.error()));
    // A deferred start answers {"action":"deferred"}; any other start answers null.
    if (*started == GameUpdateStart::Deferred) return nlohmann::json{{"action", "deferred"}};
    return nlohmann::json(nullptr);
}

}  // namespace tolvane
