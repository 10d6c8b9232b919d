/*
 * Checks parse_deep_link against a table of links, then follows parsed actions through delivery.
 * Links arrive from launch arguments, from the deep-link event payload, or from a second instance.
 * Until ui_ready they queue in pending_deeplinks; after that they go out as "deeplink" events.
 * Each delivered link focuses the main window, counted here by a stub WindowService.
 * DeepLinkService is checked for which launch arguments it keeps and for reporting no
 * registration.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deeplink/deep_link.h"
#include "deeplink/deep_link_service.h"
#include "state/app_state.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using testing::TempDir;
using testing::TestApp;

// A null action means the link must give nothing. A null slug means the expected result has no
// "slug" key.
struct LinkCase {
    std::string link;
    const char* action;  // nullptr: nothing
    const char* slug;
};

TEST(ParseDeepLink, Table)
{
    const std::string slug100(100, 'a');
    // The scheme, action and slug are matched case-insensitively and lowercased. Any number of
    // slashes may follow the colon. Extra segments, query, fragment, user info and port are
    // dropped, and dot segments are resolved. Surrounding whitespace, including non-ASCII spaces,
    // is trimmed. Slugs may be up to 100 characters of letters, digits, hyphens and underscores.
    const std::vector<LinkCase> cases = {
        {"tolvane://game/neon-drift", "game", "neon-drift"},
        {"TOLVANE://Game/Neon-Drift", "game", "neon-drift"},
        {"tolvane:game/neon-drift", "game", "neon-drift"},
        {"tolvane://install//neon-drift/extra?x=1#top", "install", "neon-drift"},
        {"tolvane:///play/neon-drift", "play", "neon-drift"},
        {"tolvane:/play/neon_drift", "play", "neon_drift"},
        {"tolvane://store", "store", nullptr},
        {"tolvane://library/whatever", "library", nullptr},
        {"tolvane://settings/", "settings", nullptr},
        {"tolvane://STORE?x#y", "store", nullptr},
        {"  tolvane://game/neon-drift\r\n", "game", "neon-drift"},
        {"\u00a0tolvane://game/neon-drift\u2003", "game", "neon-drift"},
        {"tolvane://user@game/neon-drift", "game", "neon-drift"},
        {"tolvane://game:80/neon-drift", "game", "neon-drift"},
        {"tolvane://game/x/../neon-drift", "game", "neon-drift"},
        {"tolvane://game/" + slug100, "game", slug100.c_str()},
        {"tolvane://game/" + slug100 + "a", nullptr, nullptr},
        {"tolvane://game", nullptr, nullptr},
        {"tolvane://game/", nullptr, nullptr},
        {"tolvane://game/neon%20drift", nullptr, nullptr},
        {"tolvane://game/neon drift", nullptr, nullptr},
        {"tolvane://game/neon.drift", nullptr, nullptr},
        {"tolvane://games/neon-drift", nullptr, nullptr},
        {"tolvane://", nullptr, nullptr},
        {"tolvane:", nullptr, nullptr},
        {"https://game/neon-drift", nullptr, nullptr},
        {"tolvane-x://game/neon-drift", nullptr, nullptr},
        {"not a link", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"tolvane://ga me/neon-drift", nullptr, nullptr},      // a blank in the host fails the parse
        {"tolvane://:80/game/neon-drift", nullptr, nullptr},    // a port without a host
        {"tolvane://game:x/neon-drift", nullptr, nullptr},      // a port that is not a number
        {"tolvane://user@/game/neon-drift", nullptr, nullptr},  // credentials without a host
    };
    for (const auto& entry : cases) {
        auto action = parse_deep_link(entry.link);
        if (!entry.action) {
            // On a wrong success, the message prints what was parsed.
            EXPECT_FALSE(action.has_value()) << entry.link << " gave " << action->dump();
            continue;
        }
        ASSERT_TRUE(action.has_value()) << entry.link;
        nlohmann::json expected = {{"action", entry.action}};
        if (entry.slug) expected["slug"] = entry.slug;
        EXPECT_EQ(*action, expected) << entry.link;
    }
}

// Counts focus_main calls; the play-window calls do nothing.
struct CountingWindows final : WindowService {
    int focused = 0;
    void focus_main() override { ++focused; }
    void present_play_window(std::string, std::function<void(bool)>) override {}
    void open_play_window(PlayWindowSpec, std::function<void()>, std::function<void(std::optional<std::string>)>) override
    {
    }
};

struct DeepLinks : ::testing::Test {
    TempDir root;
    TestApp test{root.path()};
    CountingWindows windows;
    // Installs the stub before each test, so every focus request is counted.
    void SetUp() override { test.app.windows = &windows; }
};

TEST_F(DeepLinks, QueueUntilThePageIsReadyThenGoOutAsEvents)
{
    // The bogus link is dropped. The two valid links, one from launch and one from the event, give
    // two focuses and two queued actions.
    handle_launch_deep_links(test.app, {"tolvane://bogus", "tolvane://game/moss"});
    on_deep_link_event(test.app, R"(["tolvane://store"])");
    EXPECT_EQ(windows.focused, 2);
    EXPECT_EQ(nlohmann::json(test.state().pending_deeplinks).dump(),
              R"([{"action":"game","slug":"moss"},{"action":"store"}])");
    // Nothing is sent as an event before the page is ready.
    EXPECT_TRUE(test.events.events().empty());

    // The test empties the queue itself, so only the new link can show up afterwards.
    test.state().ui_ready = true;
    test.state().pending_deeplinks.clear();
    // Once ready, a link goes straight out as an event and skips the queue.
    on_deep_link_event(test.app, R"(["tolvane://install/moss"])");
    EXPECT_TRUE(test.state().pending_deeplinks.empty());
    auto sent = test.events.events_named("deeplink");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload_text, R"({"action":"install","slug":"moss"})");
}

TEST_F(DeepLinks, LinksThatGiveNothingNeitherQueueNorFocus)
{
    handle_launch_deep_links(test.app, {"tolvane://games/moss", "https://tolvane.games"});
    // One bad element voids the whole array. A non-array payload, broken JSON and an empty array
    // also give nothing.
    for (const char* payload : {R"(["tolvane://game/moss", "not a url"])", R"(["tolvane://game/moss", 5])",
                                R"("tolvane://game/moss")", R"({"url":"tolvane://game/moss"})", "[", "[]"})
        on_deep_link_event(test.app, payload);
    EXPECT_EQ(windows.focused, 0);
    EXPECT_TRUE(test.state().pending_deeplinks.empty());
}

TEST_F(DeepLinks, SecondInstanceHandsItsLinkToTheListenersAndFocuses)
{
    // Built from a command line with only the program path, so it holds no current links.
    DeepLinkService service({"/usr/bin/tolvane-launcher"}, nullptr);
    EXPECT_FALSE(service.current_urls().has_value());
    service.listen([this](std::string_view payload) { on_deep_link_event(test.app, payload); });

    on_second_instance(test.app, &service, {"/usr/bin/tolvane-launcher", "TOLVANE://play/Moss"}, "/home");
    EXPECT_EQ(windows.focused, 2);  // once for the delivery, once for the hand-over
    EXPECT_EQ(nlohmann::json(test.state().pending_deeplinks).dump(), R"([{"action":"play","slug":"moss"}])");
    // The service keeps the raw link with its case intact, while the queued action is lowercased.
    EXPECT_EQ(service.current_urls(), std::vector<std::string>{"TOLVANE://play/Moss"});

    // Anything but exactly one link of the scheme sends nothing, but still brings the window forward.
    on_second_instance(test.app, &service, {"/usr/bin/tolvane-launcher"}, "/");
    on_second_instance(test.app, &service, {"/usr/bin/tolvane-launcher", "tolvane://store", "tolvane://library"}, "/");
    on_second_instance(test.app, &service, {"/usr/bin/tolvane-launcher", "https://tolvane.games"}, "/");
    // Two focuses earlier plus one for each of these three calls makes 5.
    EXPECT_EQ(windows.focused, 5);
    EXPECT_EQ(test.state().pending_deeplinks.size(), 1u);
}

TEST(DeepLinkService, TheLaunchLinksAreTheArgumentsOfTheScheme)
{
    DeepLinkService service({"/usr/bin/tolvane-launcher", "--automation", "tolvane://bogus", "tolvane://game/moss"},
                            nullptr);
    // Every argument of the scheme is kept, even one the parser would reject; the flag is dropped.
    EXPECT_EQ(service.current_urls(), (std::vector<std::string>{"tolvane://bogus", "tolvane://game/moss"}));
    EXPECT_FALSE(service.is_registered("tolvane"));
    EXPECT_FALSE(service.register_all());
}

}  // namespace
}  // namespace tolvane
