#include <fstream>

#include <gtest/gtest.h>

#include "launch/pending_playtime.h"
#include "launch/play_session.h"
#include "state/json_text.h"
#include "support/fake_store.h"

namespace tolvane {
namespace {

using nlohmann::json;
using testing::json_answer;

class PlaySessionEnd : public testing::StoreTest {
protected:
    void write_queue(const std::string& text) { std::ofstream(pending_playtime_path(state()), std::ios::binary) << text; }
    std::optional<PendingPlaytime> queue() { return read_pending_playtime(pending_playtime_path(state())); }
    std::vector<std::string> event_names()
    {
        std::vector<std::string> names;
        for (const auto& event : test_app.events.events()) names.push_back(event.name);
        return names;
    }
    void start_session(const std::string& slug)
    {
        // running_games is shared with the code under test, so it is written under its mutex. It
        // maps a slug to its start time.
        std::lock_guard lock(state().running_games_mutex);
        state().running_games[slug] = test_app.clock.now();
    }
};

TEST_F(PlaySessionEnd, SignedInReportsTheSecondsAndLeavesTheQueueAlone)
{
    sign_in("tok");
    store.route("POST", "/library/moss/played", json_answer(200, R"({"ok":true})"));
    write_queue(R"({"moss":120})");
    start_session("moss");

    finish_play_session(app(), "moss", 95);

    auto posts = store.requests_to("POST", "/library/moss/played");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(json::parse(posts[0].body), json({{"seconds", 95}}));
    // A successful report posts only this session's 95 seconds. The queued 120 is neither flushed
    // nor changed.
    EXPECT_EQ(queue(), (PendingPlaytime{{"moss", 120}}));
    EXPECT_FALSE(is_running(state(), "moss"));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"game://running", "library://changed"}));
    // The payload keys come out in alphabetical order, which the exact string comparison depends
    // on.
    EXPECT_EQ(test_app.events.events()[0].payload_text, R"({"running":false,"seconds":95,"slug":"moss"})");
    EXPECT_EQ(test_app.events.events()[1].payload_text, "null");
}

TEST_F(PlaySessionEnd, FailedReportOrNoSignInQueuesTheSeconds)
{
    struct Case {
        const char* name;
        bool signed_in;
        int status;
        std::string queue_before;
        PendingPlaytime queue_after;
    };
    // The 503 case sums into the queue, 120 + 95 = 215. A 404 also queues the seconds. Signing out
    // sends nothing, and unreadable queue text is replaced by the new entry alone.
    const Case cases[] = {
        {"offline store adds to the entry", true, 503, R"({"moss":120,"fern":3})", {{"moss", 215}, {"fern", 3}}},
        {"unknown game", true, 404, "", {{"moss", 95}}},
        {"signed out sends nothing", false, 200, R"({"fern":3})", {{"fern", 3}, {"moss", 95}}},
        {"invalid queue starts afresh", false, 200, "{not json", {{"moss", 95}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pending_playtime_path(state()));
        if (!c.queue_before.empty()) write_queue(c.queue_before);
        if (c.signed_in) sign_in("tok"); else set_auth(state(), std::nullopt);
        store.route("POST", "/library/moss/played", json_answer(c.status, "{}"));
        auto posts_before = store.requests_to("POST", "/library/moss/played").size();
        test_app.events.clear();

        finish_play_session(app(), "moss", 95);

        EXPECT_EQ(store.requests_to("POST", "/library/moss/played").size(), posts_before + (c.signed_in ? 1 : 0));
        EXPECT_EQ(queue(), c.queue_after);
        EXPECT_EQ(event_names(), (std::vector<std::string>{"game://running", "library://changed"}));
    }
}

TEST_F(PlaySessionEnd, ZeroSecondsOnlyEndsTheSession)
{
    sign_in("tok");
    start_session("moss");
    finish_play_session(app(), "moss", 0);
    EXPECT_TRUE(store.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(pending_playtime_path(state())));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"game://running"}));
    EXPECT_EQ(test_app.events.events()[0].payload_text, R"({"running":false,"seconds":0,"slug":"moss"})");
}

// None of the eight threads signs in, so each one queues its 10 seconds. Odd i gives moss and even
// i gives fern, so 4 × 10 = 40 each is expected if no concurrent add is lost.
TEST_F(PlaySessionEnd, SessionsEndingTogetherKeepAllTheirSeconds)
{
    std::vector<std::thread> ends;
    for (int i = 0; i < 8; ++i)
        ends.emplace_back([this, i] { finish_play_session(app(), i % 2 ? "moss" : "fern", 10); });
    for (auto& end : ends) end.join();
    EXPECT_EQ(queue(), (PendingPlaytime{{"fern", 40}, {"moss", 40}}));
}

// 61.5 s rounds down to 61. A start time in the future gives 0 rather than a negative or wrapped
// value, and 999 ms is still 0.
TEST(WholeSeconds, RoundDownAndNeverNegative)
{
    testing::ManualClock clock;
    auto start = clock.now();
    clock.advance(std::chrono::milliseconds(61'500));
    EXPECT_EQ(whole_seconds_since(clock, start), 61u);
    EXPECT_EQ(whole_seconds_since(clock, clock.now() + std::chrono::seconds(3)), 0u);
    EXPECT_EQ(whole_seconds_since(clock, clock.now() - std::chrono::milliseconds(999)), 0u);
}

}  // namespace
}  // namespace tolvane
