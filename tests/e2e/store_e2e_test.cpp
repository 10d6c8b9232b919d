/*
 * Runs the headless host against a FakeStore on loopback. The test sets the store's routes before
 * the run and inspects its recorded requests afterwards. Answers and events are split from the
 * parsed lines. State the host leaves in the local folder, such as the play-time queue, is read
 * back directly from disk.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "state/json_text.h"
#include "state/text.h"
#include "support/fake_store.h"
#include "support/headless_host.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::json_answer;
using testing::parsed_lines;
using testing::run_host;

// The launcher's store commands through the real setup and dispatcher against a loopback store.
class LoopbackStore : public ::testing::Test {
protected:
    testing::TempDir root;
    testing::FakeStore store;
    // The base address is wrapped in spaces and ends in "//". The routes still match, so the host
    // must trim both.
    std::map<std::string, std::string> environment() const { return {{"TOLVANE_API", "  " + store.base() + "//  "}}; }
    std::filesystem::path local_dir() const { return root.path() / "home/.local/share/com.tolvane.launcher"; }
};

TEST_F(LoopbackStore, SignInBrowseChangeLibraryAndFlushQueuedPlayTime)
{
    const json user = {{"username", "ada"}, {"id", 7}};
    // The login answer holds token tok-1, which the queued play-time report must carry.
    store.route("POST", "/auth/login", json_answer(200, json{{"token", "tok-1"}, {"user", user}}.dump()));
    store.route("GET", "/home", json_answer(200, R"({"featured":[],"tags":["a"]})"));
    store.route("GET", "/games/neon", json_answer(200, R"({"slug":"neon","latest":{"version":"2.0","builds":[
        {"platform":"linux","arch":"x64","kind":"zip","id":5}]}})"));
    store.route("PUT", "/library/neon", FakeAnswer{.status = 204});
    store.route("POST", "/library/neon/played", FakeAnswer{.status = 204});
    // The report for gone fails with 500, so that entry must stay queued.
    store.route("POST", "/library/gone/played", json_answer(500, "{}"));
    std::filesystem::create_directories(local_dir());
    // The queue is written before the run: 90 seconds for neon and 5 for gone.
    std::ofstream(local_dir() / "pending-playtime.json") << R"({"neon":90,"gone":5})";

    // --linger-ms gives the background play-time flush time to send after the last command
    // answers.
    auto run = run_host(root.path(),
                        {"--no-background", "--linger-ms", "1500", "auth_login", R"({"login":"ada","password":"pw"})",
                         "api_home", "{}", "api_game", R"({"slug":"neon"})", "library_set",
                         R"({"slug":"neon","owned":true})"},
                        environment());
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    auto lines = parsed_lines(run);
    // Any failure in this test prints every raw output line.
    SCOPED_TRACE(json(run.lines).dump(1));

    auto answers = std::vector<json>{};
    std::vector<std::string> events;
    // Events and answers interleave in the output, so each group's own order is checked
    // separately.
    for (const auto& line : lines) {
        if (line.contains("event")) events.push_back(line["event"]);
        else answers.push_back(line);
    }
    ASSERT_EQ(answers.size(), 4u) << run.errors;
    EXPECT_EQ(answers[0]["ok"], user);
    EXPECT_EQ(answers[1]["ok"]["tags"], json::array({"a"}));
    // The game answer's _dl takes its version from latest, so it reads 2.0.
    EXPECT_EQ(answers[2]["ok"]["_dl"]["version"], "2.0");
    EXPECT_TRUE(answers[3]["ok"].is_null());
    EXPECT_EQ(events, (std::vector<std::string>{"auth://changed", "library://changed"}));

    // The queued seconds went out with the token; the failed entry stays queued.
    auto played = store.requests_to("POST", "/library/neon/played");
    ASSERT_EQ(played.size(), 1u);
    // The body carries the queued seconds unchanged: 90.
    EXPECT_EQ(json::parse(played[0].body), (json{{"seconds", 90}}));
    EXPECT_EQ(played[0].header("authorization"), "Bearer tok-1");
    // After the flush only the failed entry remains: neon is removed, and gone is kept with its 5
    // seconds.
    EXPECT_EQ(read_json_file(local_dir() / "pending-playtime.json"), (json{{"gone", 5}}));
    EXPECT_EQ(store.requests_to("PUT", "/library/neon").size(), 1u);
}

TEST_F(LoopbackStore, StoreErrorsReachThePageAsErrorObjects)
{
    store.route("POST", "/auth/login", json_answer(401, R"({"error":"invalid_credentials"})"));
    store.route("GET", "/games/missing", json_answer(404, "{}"));
    auto run = run_host(root.path(),
                        {"--no-background", "auth_login", R"({"login":"ada","password":"bad"})", "api_game",
                         R"({"slug":"missing"})", "api_game", R"({"slug":"Bad Slug"})"},
                        environment());
    auto lines = parsed_lines(run);
    ASSERT_EQ(lines.size(), 3u) << run.errors;
    // A 401 with a known error code becomes that code, with a readable message and the status.
    EXPECT_EQ(lines[0]["err"], (json{{"code", "invalid_credentials"}, {"message", "Wrong username or password"},
                                     {"status", 401}}));
    // A 404 with an empty body falls back to the generic http_error.
    EXPECT_EQ(lines[1]["err"], (json{{"code", "http_error"}, {"message", "Not found"}, {"status", 404}}));
    // A slug with a capital and a space is refused by the host's own check with bad_slug.
    EXPECT_EQ(lines[2]["err"]["code"], "bad_slug");
}

TEST_F(LoopbackStore, ImagesAreFetchedOnceThenServedFromTheCache)
{
    // The store sends the image with a generic content type. The answer line must still name
    // image/png, so the host types the image from its bytes.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'x');
    store.route("GET", "/img/cover.png", FakeAnswer{.status = 200, .body = png, .content_type = "application/octet-stream"});
    const std::string path = "/" + to_hex_lower(store.url("/img/cover.png"));

    auto first = run_host(root.path(), {"--no-background", "--image", path}, environment());
    auto line = parsed_lines(first).at(0);
    SCOPED_TRACE(first.lines[0] + first.errors);
    EXPECT_EQ(line["status"], 200);
    EXPECT_EQ(line["length"], png.size());
    EXPECT_NE(first.lines[0].find("image/png"), std::string::npos);
    // Image fetches go out without an authorization header.
    EXPECT_FALSE(store.requests_to("GET", "/img/cover.png")[0].header("authorization").has_value());

    // With the store stopped, the second run can only answer from the on-disk cache; a matching
    // sha256 shows the bytes are the same.
    store.stop();
    auto cached = run_host(root.path(), {"--no-background", "--image", path}, environment());
    EXPECT_EQ(parsed_lines(cached).at(0)["sha256"], line["sha256"]);
}

}  // namespace
}  // namespace tolvane
