/*
 * Opens a game's web link in a window of its own, labelled per slug, so asking again brings up the
 * open window instead of a second session. The calling thread blocks on a promise at each step
 * until the window side answers.
 */
#include "launch/play_web.h"

#include <future>
#include <memory>

#include "deeplink/url.h"
#include "launch/play_session.h"
#include "state/text.h"

namespace tolvane {

PlayWindowSpec play_window_spec(std::string_view slug, std::string_view title, std::string_view url)
{
    PlayWindowSpec window;
    // For example, slug "abc" gives the label "play-abc", which is how an open window is found
    // again.
    window.label = "play-" + std::string(slug);
    window.url = std::string(url);
    window.title = std::string(title) + " - Tolvane Games";
    window.width = 1280;
    window.height = 800;
    window.min_width = 480;
    window.min_height = 360;
    window.red = 10;
    window.green = 12;
    window.blue = 16;
    return window;
}

Result<void> play_web(const AppHandle& app, std::string_view slug, std::string_view title, std::string_view url)
{
    if (!is_valid_slug(slug)) return fail("bad_slug", "Invalid game id");
    auto parsed = parse_url(url);
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) return fail("bad_url", "Invalid play link");

    auto window = play_window_spec(slug, title, url);
    std::promise<bool> presented;
    auto found = presented.get_future();
    // presented lives on this frame; found.get() below waits until the callback has set it.
    app.windows->present_play_window(window.label, [&presented](bool was_there) { presented.set_value(was_there); });
    // The window already existed and was brought up; no new session begins.
    if (found.get()) return {};

    // The session starts and its end is wired in the same main-thread step that makes the
    // window, so a window closed at once still ends its session.
    auto start = std::make_shared<std::chrono::steady_clock::time_point>();
    std::string game(slug);
    std::promise<std::optional<std::string>> opened;
    auto creation = opened.get_future();
    app.windows->open_play_window(
        std::move(window),
        [app, game, start] {
            auto seconds = whole_seconds_since(*app.clock, *start);
            app.runtime->spawn([app, game, seconds] { finish_play_session(app, game, seconds); });
        },
        [app, game, start, &opened](std::optional<std::string> error) {
            if (!error) {
                *start = app.clock->now();
                begin_play_session(app, game, *start);
            }
            // opened lives on this frame; creation.get() below keeps the frame alive until this is
            // set.
            opened.set_value(std::move(error));
        });
    // A failed creation began no session, so the error goes back as "webview".
    if (auto error = creation.get()) return fail("webview", *error);
    return {};
}

}  // namespace tolvane
