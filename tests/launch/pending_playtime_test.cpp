#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "launch/pending_playtime.h"
#include "state/json_text.h"
#include "support/fake_store.h"

namespace tolvane {
namespace {

using nlohmann::json;
using testing::json_answer;

TEST(ReadPendingPlaytime, AcceptsOnlyAnObjectOfWholeSeconds)
{
    testing::TempDir dir;
    auto file = dir / "pending-playtime.json";
    // Each case pairs raw file text with the expected read. A repeated key keeps its last value,
    // 18446744073709551615 is accepted but one more is not, and 5.0 and 1e3 fail although their
    // values are whole. Keys are not checked as slugs when reading. A byte-order mark, trailing
    // text or an invalid UTF-8 key makes the whole file unreadable.
    const std::pair<std::string, std::optional<PendingPlaytime>> cases[] = {
        {R"({"a":30,"b":0})", PendingPlaytime{{"a", 30}, {"b", 0}}},
        {" \r\n\t{} \n", PendingPlaytime{}},
        {R"({"a":1,"a":2})", PendingPlaytime{{"a", 2}}},
        {R"({"Not A Slug!":18446744073709551615})", PendingPlaytime{{"Not A Slug!", 18446744073709551615ull}}},
        {R"({"a":18446744073709551616})", std::nullopt},
        {R"({"a":5.5})", std::nullopt},
        {R"({"a":5.0})", std::nullopt},
        {R"({"a":1e3})", std::nullopt},
        {R"({"a":-3})", std::nullopt},
        {R"({"a":"5"})", std::nullopt},
        {R"({"a":null})", std::nullopt},
        {R"({"a":true})", std::nullopt},
        {R"({"a":[1]})", std::nullopt},
        {R"({"a":{}})", std::nullopt},
        {R"([1])", std::nullopt},
        {"5", std::nullopt},
        {"", std::nullopt},
        {R"({"a":1} x)", std::nullopt},
        {"\xEF\xBB\xBF{}", std::nullopt},
        {"{\"\xFF\":1}", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // Binary mode writes the bytes unchanged, so the \r\n, BOM and \xFF cases reach the reader
        // as written.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(read_pending_playtime(file), expected) << text;
    }
    EXPECT_EQ(read_pending_playtime(dir / "missing.json"), std::nullopt);
}

TEST(PendingPlaytimeJson, CompactAndReadable)
{
    PendingPlaytime queue;
    pending_playtime_set(queue, "b", 2);
    pending_playtime_set(queue, "a", 1);
    pending_playtime_set(queue, "a", 5);  // sets, does not add
    auto text = pending_playtime_json(queue);
    EXPECT_EQ(json::parse(text), json({{"a", 5}, {"b", 2}}));
    // No space anywhere means the writer uses compact output, not indented output.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(pending_playtime_json({}), "{}");
}

class PlaytimeQueue : public testing::StoreTest {
protected:
    void write_queue(const std::string& text) { std::ofstream(pending_playtime_path(state()), std::ios::trunc) << text; }
    std::optional<PendingPlaytime> queue() { return read_pending_playtime(pending_playtime_path(state())); }
    std::size_t changed_events() { return test_app.events.events_named("library://changed").size(); }
    void report_ok(const std::string& slug) { store.route("POST", "/library/" + slug + "/played", json_answer(204, "")); }
};

// The added seconds are summed onto an existing entry, 30 + 90 = 120, and other entries are kept.
// An unreadable file is replaced rather than merged, so only c:10 remains after the 1.5 case.
TEST_F(PlaytimeQueue, AddSumsPerSlugAndReplacesAnUnreadableFile)
{
    write_queue(R"({"a":30,"b":7})");
    ASSERT_TRUE(add_pending_playtime(state(), "a", 90));
    EXPECT_EQ(queue(), (PendingPlaytime{{"a", 120}, {"b", 7}}));

    write_queue(R"({"a":1.5})");
    ASSERT_TRUE(add_pending_playtime(state(), "c", 10));
    EXPECT_EQ(queue(), (PendingPlaytime{{"c", 10}}));
}

TEST_F(PlaytimeQueue, NothingToDoSendsNothing)
{
    write_queue(R"({"a":1,"b":2,"c":3})");
    // No sign_in has happened yet, so the flush must leave the file byte for byte as written.
    flush_pending_playtime(app());  // signed out
    EXPECT_EQ(read_file_bytes(pending_playtime_path(state())), R"({"a":1,"b":2,"c":3})");
    // The empty string stands for no file at all. The other texts are an empty queue and two
    // unreadable queues, and none of them may cause a request or a rewrite of the file.
    for (std::string text : {"", "{}", R"({"a":5.5})", R"({"a":-3})"}) {
        sign_in("tok");
        std::filesystem::remove(pending_playtime_path(state()));
        if (!text.empty()) write_queue(text);
        flush_pending_playtime(app());
        EXPECT_EQ(std::filesystem::exists(pending_playtime_path(state())), !text.empty());
        if (!text.empty()) {
            EXPECT_EQ(read_file_bytes(pending_playtime_path(state())), text);
        }
    }
    EXPECT_TRUE(store.requests().empty());
    EXPECT_EQ(changed_events(), 0u);
}

// Only successful reports leave the queue. Status 500 and 404 both keep their entries, a
// zero-second entry is still posted, and the whole flush raises exactly one changed event.
TEST_F(PlaytimeQueue, FailedReportsStayQueuedAndOneEventFollows)
{
    sign_in("tok");
    write_queue(R"({"a":10,"b":20,"c":0,"d":40})");
    report_ok("a");
    store.route("POST", "/library/b/played", json_answer(500, ""));
    report_ok("c");
    store.route("POST", "/library/d/played", json_answer(404, ""));
    flush_pending_playtime(app());

    EXPECT_EQ(queue(), (PendingPlaytime{{"b", 20}, {"d", 40}}));
    EXPECT_EQ(changed_events(), 1u);
    auto sent = store.requests_to("POST", "/library/c/played");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"seconds":0})");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
}

// For the duplicated key the last value, 11, is what gets posted. Once every entry succeeds, the
// file is removed rather than left as "{}".
TEST_F(PlaytimeQueue, AllReportedDeletesTheFileAllFailedKeepsIt)
{
    sign_in("tok");
    write_queue(R"({"a":10,"a":11,"b":20})");
    report_ok("a");
    report_ok("b");
    flush_pending_playtime(app());
    EXPECT_FALSE(std::filesystem::exists(pending_playtime_path(state())));
    auto sent = store.requests_to("POST", "/library/a/played");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"seconds":11})");

    write_queue(R"({"a":10,"b":20})");
    // With the connection refused every post fails and the queue stays intact. The event count
    // still rises from 1 to 2, so this failed flush also raised one event.
    state().api_env = testing::refused_base();
    flush_pending_playtime(app());
    EXPECT_EQ(queue(), (PendingPlaytime{{"a", 10}, {"b", 20}}));
    EXPECT_EQ(changed_events(), 2u);
}

// Names such as "../me" and "a?b" are never put into a request path. They stay queued, and the
// only request sent is the one for "ok".
TEST_F(PlaytimeQueue, NamesThatAreNoSlugAreKeptUnsent)
{
    sign_in("tok");
    write_queue(R"({"../me":5,"a?b":6,"ok":7})");
    report_ok("ok");
    flush_pending_playtime(app());
    EXPECT_EQ(store.requests().size(), 1u);
    EXPECT_EQ(queue(), (PendingPlaytime{{"../me", 5}, {"a?b", 6}}));
}

// A 401 for b clears the stored token, so c is still posted but without Authorization and gets
// refused. Both b and c therefore stay queued.
TEST_F(PlaytimeQueue, SignOutMidFlushKeepsTheRest)
{
    sign_in("tok");
    write_queue(R"({"a":1,"b":2,"c":3})");
    report_ok("a");
    store.route("POST", "/library/b/played", json_answer(401, ""));
    // Without a token the store refuses like it does for everyone signed out.
    store.route("POST", "/library/c/played", [](const testing::FakeRequest& request) {
        return request.header("Authorization") ? json_answer(204, "") : json_answer(401, "");
    });
    flush_pending_playtime(app());
    EXPECT_FALSE(stored_token(state()));
    EXPECT_EQ(queue(), (PendingPlaytime{{"b", 2}, {"c", 3}}));
    EXPECT_FALSE(store.requests_to("POST", "/library/c/played")[0].header("Authorization"));
}

TEST_F(PlaytimeQueue, SessionEndDuringAFlushIsNeitherLostNorDoubled)
{
    sign_in("tok");
    write_queue(R"({"a":30,"b":5})");
    report_ok("a");
    report_ok("b");
    store.hold("POST", "/library/a/played");
    auto flush = std::async(std::launch::async, [&] { flush_pending_playtime(app()); });
    ASSERT_TRUE(store.wait_for_requests("POST", "/library/a/played"));

    // The file lock is free while the request is out, so the session end does not wait.
    ASSERT_TRUE(add_pending_playtime(state(), "a", 90));
    ASSERT_TRUE(add_pending_playtime(state(), "new", 12));
    store.release("POST", "/library/a/played");
    flush.get();
    // The flush removes only what it reported: a becomes 30 + 90 − 30 = 90, b's 5 is gone, and
    // new:12 is untouched.
    EXPECT_EQ(queue(), (PendingPlaytime{{"a", 90}, {"new", 12}}));
}

// The second flush starts while the first one's post is held. Afterwards the store must have seen
// a single post for a, and the file must be gone.
TEST_F(PlaytimeQueue, ConcurrentFlushesReportEachSecondOnce)
{
    sign_in("tok");
    write_queue(R"({"a":30})");
    report_ok("a");
    store.hold("POST", "/library/a/played");
    auto first = std::async(std::launch::async, [&] { flush_pending_playtime(app()); });
    ASSERT_TRUE(store.wait_for_requests("POST", "/library/a/played"));
    auto second = std::async(std::launch::async, [&] { flush_pending_playtime(app()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // gives the second flush time to race
    store.release("POST", "/library/a/played");
    first.get();
    second.get();
    EXPECT_EQ(store.requests_to("POST", "/library/a/played").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(pending_playtime_path(state())));
}

}  // namespace
}  // namespace tolvane
