/*
 * Tests the check for game updates, the automatic queueing of what it finds, the deferral of an
 * update while its game runs, and the background update loop, all against a fake store. The
 * fixture helpers write installed records, switch the automatic setting, and read the stored
 * update map and the download queue under the same mutexes the code under test locks. The loop
 * test swaps in a clock whose third sleep ends the loop by throwing.
 */
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "installer/download_queue.h"
#include "launch/pending_playtime.h"
#include "launch/play_session.h"
#include "state/json_text.h"
#include "support/fake_store.h"
#include "updates/game_updates.h"

namespace tolvane {
namespace {

using nlohmann::json;
using testing::json_answer;

class GameUpdates : public testing::StoreTest {
protected:
    // Every record gets the title "Title of " plus the slug, so queued jobs can be matched by
    // title too.
    void install(const std::string& slug, const std::string& version, std::int64_t build_id)
    {
        std::unique_lock lock(state().installed_mutex);
        state().installed[slug] = InstallRecord{.slug = slug, .title = "Title of " + slug, .version = version,
                                                .build_id = build_id, .dir = "/games/" + slug};
    }
    void set_automatic(bool on)
    {
        std::unique_lock lock(state().settings_mutex);
        state().settings.auto_update_games = on;
    }
    // A copy of the stored offers, keyed by slug, taken under their lock.
    json stored()
    {
        std::lock_guard lock(state().available_updates_mutex);
        json map = json::object();
        for (const auto& [slug, update] : state().available_updates) map[slug] = update;
        return map;
    }
    std::vector<std::string> queued()
    {
        std::lock_guard lock(state().downloads_mutex);
        std::vector<std::string> slugs;
        for (const auto& job : state().downloads.queue) slugs.push_back(job.slug + "@" + job.version + "#" + job.title);
        return slugs;
    }
    // Every later check is answered with this body and status 200.
    void offer(const std::string& updates) { store.route("POST", "/updates/check", json_answer(200, updates)); }
};

TEST_F(GameUpdates, NothingInstalledSendsNoRequestAndEmptiesTheMap)
{
    // The only installed game has an empty version, so the test expects no request at all, yet the
    // stale "old" entry is still dropped and "[]" is announced once.
    install("blank", "", 1);
    {
        std::lock_guard lock(state().available_updates_mutex);
        state().available_updates["old"] = json{{"slug", "old"}};
    }
    auto answer = check_updates(app());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, json::array());
    EXPECT_TRUE(store.requests().empty());
    EXPECT_EQ(stored(), json::object());
    ASSERT_EQ(test_app.events.events_named("updates://available").size(), 1u);
    EXPECT_EQ(test_app.events.events_named("updates://available")[0].payload_text, "[]");
}

TEST_F(GameUpdates, StoresOnlyOffersOfAnotherBuildAndVersion)
{
    set_automatic(false);
    install("moss", "1.0", 10);
    install("fern", "2.0", 20);
    install("reed", "3.0", 30);
    install("ivy", "4.0", 40);
    install("oak", "5.0", 50);
    install("blank", "", 60);
    // Traced against the stored result: moss keeps build 10 and is dropped; fern has a new build
    // but the same version 2.0 and is dropped; reed has a new build, an empty version and "to"
    // 3.1, so it is kept; ivy has no build and is kept; of the two oak offers the later one, build
    // 52, is stored; nope is not installed; the numeric slug and the bare string are skipped.
    const std::string offers = R"({"updates":[
        {"slug":"moss","build":{"id":10,"version":"9.9"},"to":"9.9"},
        {"slug":"fern","build":{"id":21,"version":"2.0"}},
        {"slug":"reed","build":{"id":31,"version":""},"to":"3.1","notes_md":"new"},
        {"slug":"ivy","to":"4.1"},
        {"slug":"oak","build":{"id":51,"version":"5.1"}},
        {"slug":"oak","build":{"id":52,"version":"5.2"}},
        {"slug":"nope","build":{"id":1,"version":"1"}},
        {"slug":5},
        "junk"]})";
    offer(offers);
    auto answer = check_updates(app());
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    // The answer is the offer list exactly as received, even with the entries that were not
    // stored.
    EXPECT_EQ(*answer, json::parse(offers)["updates"]);

    auto body = json::parse(store.requests_to("POST", "/updates/check")[0].body);
    EXPECT_EQ(body["arch"], "x64");
    EXPECT_EQ(body["platform"], "linux");
    // Five, not six: blank, whose version is empty, is left out of the request.
    EXPECT_EQ(body["installed"].size(), 5u);

    EXPECT_EQ(stored(), json::parse(R"({
        "reed":{"slug":"reed","build":{"id":31,"version":""},"to":"3.1","notes_md":"new"},
        "ivy":{"slug":"ivy","to":"4.1"},
        "oak":{"slug":"oak","build":{"id":52,"version":"5.2"}}})"));
    auto events = test_app.events.events_named("updates://available");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.size(), 3u);
    // The automatic setting is off, so storing offers queues nothing.
    EXPECT_TRUE(queued().empty());

    // An offer without a build has nothing to fetch.
    auto no_build = start_game_update(app(), "ivy");
    ASSERT_FALSE(no_build.has_value());
    EXPECT_EQ(no_build.error().code, "no_build");
    // moss's offer was not stored, so asking for it finds no update.
    EXPECT_EQ(start_game_update(app(), "moss").error().code, "no_update");
}

TEST_F(GameUpdates, AutomaticModeQueuesEveryStoredUpdate)
{
    install("moss", "1.0", 10);
    install("fern", "2.0", 20);
    offer(R"({"updates":[{"slug":"moss","build":{"id":11,"version":"1.1"}},
                         {"slug":"fern","build":{"id":21},"to":"2.1"}]})");
    ASSERT_TRUE(check_updates(app()).has_value());
    // fern's version 2.1 comes from "to", as its build carries none. The queue holds fern before
    // moss, not in the order the offers came.
    EXPECT_EQ(queued(), (std::vector<std::string>{"fern@2.1#Title of fern", "moss@1.1#Title of moss"}));
    // One progress event for each job queued.
    EXPECT_EQ(test_app.events.events_named("dl://progress").size(), 2u);
    // Asked again while queued: nothing changes.
    auto again = start_game_update(app(), "moss");
    ASSERT_TRUE(again.has_value());
    // A second request for an update that is already queued adds nothing and answers
    // AlreadyPending.
    EXPECT_EQ(*again, GameUpdateStart::AlreadyPending);
    EXPECT_EQ(queued().size(), 2u);
}

TEST_F(GameUpdates, AFailedCheckKeepsWhatWasStored)
{
    install("moss", "1.0", 10);
    {
        std::lock_guard lock(state().available_updates_mutex);
        state().available_updates["moss"] = json{{"slug", "moss"}, {"to", "1.1"}};
    }
    offer("not json");
    // The same method and path routed again; the test expects the 500, so the later route is the
    // one served.
    store.route("POST", "/updates/check", json_answer(500, "{}"));
    auto answer = check_updates(app());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().status, 500);
    // The earlier stored entry survives a failed check, and no availability event is sent.
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_TRUE(test_app.events.events_named("updates://available").empty());

    // An answer without an "updates" list counts as none.
    store.route("POST", "/updates/check", json_answer(200, R"({"other":1})"));
    // A 200 answer with no "updates" list clears the map, as an empty list would.
    ASSERT_TRUE(check_updates(app()).has_value());
    EXPECT_EQ(stored(), json::object());
}

TEST_F(GameUpdates, AnUpdateAskedForWhileTheGameRunsStartsAtTheSessionEnd)
{
    set_automatic(false);
    install("moss", "1.0", 10);
    offer(R"({"updates":[{"slug":"moss","build":{"id":11,"version":"1.1"}}]})");
    ASSERT_TRUE(check_updates(app()).has_value());
    // moss now counts as running, so asking for its update does not queue it.
    begin_play_session(app(), "moss", test_app.clock.now());
    // The answer says it waits, so the page can tell the user at once.
    for (int ask = 0; ask < 2; ++ask) {
        auto started = start_game_update(app(), "moss");
        ASSERT_TRUE(started.has_value());
        EXPECT_EQ(*started, GameUpdateStart::Deferred);
    }
    EXPECT_TRUE(queued().empty());
    {
        std::lock_guard lock(state().deferred_updates_mutex);
        EXPECT_EQ(state().deferred_updates, (std::set<std::string>{"moss"}));
    }
    // Cleared so that only the events of the session end are counted below.
    test_app.events.clear();
    finish_play_session(app(), "moss", 0);
    EXPECT_EQ(queued(), (std::vector<std::string>{"moss@1.1#Title of moss"}));
    auto events = test_app.events.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "game://running");
    EXPECT_EQ(events[1].name, "dl://progress");
    std::lock_guard lock(state().deferred_updates_mutex);
    EXPECT_TRUE(state().deferred_updates.empty());
}

// Thrown out of sleep_for to unwind game_update_loop; the test thread catches it.
struct LoopStopped {};

// A clock whose sleeps are noted; the third one waits for stop() and then ends the loop.
class CountingClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    // The first two sleeps return at once; the third waits for stop() and then throws. With a
    // check after each sleep that returns, the loop checks exactly twice.
    void sleep_for(std::chrono::milliseconds duration) override
    {
        std::unique_lock lock(mutex_);
        sleeps_.push_back(duration);
        changed_.notify_all();
        if (sleeps_.size() < 3) return;
        // The wait releases the mutex, so wait_for_sleeps and stop can run while the loop is
        // blocked here.
        changed_.wait(lock, [this] { return stopping_; });
        throw LoopStopped{};
    }
    bool wait_for_sleeps(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        // Gives up after 10 seconds, so a loop that never sleeps enough fails the assertion
        // instead of hanging the test.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_.size() >= count; });
    }
    void stop()
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    std::vector<std::chrono::milliseconds> sleeps()
    {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::milliseconds> sleeps_;
    bool stopping_ = false;
};

TEST_F(GameUpdates, TheLoopChecksAfterFourSecondsThenEveryHalfHourAndSendsQueuedPlayTime)
{
    install("moss", "1.0", 10);
    // Signed in with a token, so queued play time can be sent to the store.
    sign_in("tok");
    offer(R"({"updates":[]})");
    store.route("POST", "/library/moss/played", json_answer(200, "{}"));
    // Queues 30 of play time for moss; the loop is expected to send it in a single request.
    ASSERT_TRUE(add_pending_playtime(state(), "moss", 30).has_value());
    CountingClock clock;
    // A copy of the handle with the counting clock; the copy is captured by value, so the thread
    // does not touch the test's local.
    AppHandle handle = app();
    handle.clock = &clock;
    std::thread loop([handle] {
        try {
            game_update_loop(handle);
        } catch (const LoopStopped&) {
        }
    });
    // Three recorded sleeps mean the loop is now blocked in the third one; stop then makes it
    // throw so the thread can be joined.
    ASSERT_TRUE(clock.wait_for_sleeps(3));
    clock.stop();
    loop.join();
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(4), std::chrono::minutes(30),
                                                                       std::chrono::minutes(30)}));
    // Two checks: one after the 4-second sleep and one after the first 30-minute sleep; the second
    // 30-minute sleep never returns.
    EXPECT_EQ(store.requests_to("POST", "/updates/check").size(), 2u);
    // The queued play time goes out once, although the loop made two passes.
    EXPECT_EQ(store.requests_to("POST", "/library/moss/played").size(), 1u);
}

}  // namespace
}  // namespace tolvane
