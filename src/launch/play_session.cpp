#include "launch/play_session.h"

#include <mutex>

#include "api/api_request.h"
#include "launch/pending_playtime.h"
#include "state/app_state.h"
#include "updates/game_updates.h"

namespace tolvane {

std::uint64_t whole_seconds_since(const Clock& clock, std::chrono::steady_clock::time_point start)
{
    auto elapsed = clock.now() - start;
    // A negative span would wrap to a huge unsigned value if it were cast.
    if (elapsed.count() < 0) return 0;
    // duration_cast truncates, so 2.9 seconds gives 2.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

void begin_play_session(const AppHandle& app, const std::string& slug, std::chrono::steady_clock::time_point start)
{
    {
        std::lock_guard lock(app.state->running_games_mutex);
        app.state->running_games.insert_or_assign(slug, start);
    }
    emit_to_main(app, "game://running", nlohmann::json{{"slug", slug}, {"running", true}});
}

void finish_play_session(const AppHandle& app, const std::string& slug, std::uint64_t seconds)
{
    AppState& state = *app.state;
    {
        std::lock_guard lock(state.running_games_mutex);
        state.running_games.erase(slug);
    }
    emit_to_main(app, "game://running", nlohmann::json{{"slug", slug}, {"running", false}, {"seconds", seconds}});

    // A zero-second session sends and queues nothing.
    if (seconds > 0) {
        bool reported = false;
        // When signed out, the seconds go straight to the queue.
        if (stored_token(state)) {
            reported = api_request(app, "POST", "/library/" + slug + "/played", nlohmann::json{{"seconds", seconds}})
                           .has_value();
        }
        // A failed write loses these seconds; nothing else can be done about it here.
        if (!reported) (void)add_pending_playtime(state, slug, seconds);
        emit_to_main(app, "library://changed", nullptr);
    }

    bool deferred = false;
    {
        std::lock_guard lock(state.deferred_updates_mutex);
        // erase counts under the lock, so only one caller sees the entry and starts the update.
        deferred = state.deferred_updates.erase(slug) > 0;
    }
    if (deferred) (void)start_game_update(app, slug);
}

}  // namespace tolvane
