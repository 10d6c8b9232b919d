/*
 * Checks the bootstrap snapshot a page receives at start, read as text through bootstrap_command
 * and command_reply_text. The tests cover the defaults of an empty launcher, the state's records
 * copied out, deep links handed over once, the cached home and library answers and when the
 * library is shown, the site base derived from the API base, and answers read ahead by
 * preload_snapshot_answers, whose spliced text must match what the JSON library writes itself.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/response_cache.h"
#include "commands/bootstrap.h"
#include "commands/dispatcher.h"
#include "state/app_state.h"
#include "state/json_text.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using testing::TempDir;
using testing::TestApp;

// Makes the parent folders first, so cache files can be placed before the cache has ever been
// written.
void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Every object at every depth has its keys in sorted order in the answer's text order.
void expect_sorted_keys(const nlohmann::ordered_json& value)
{
    if (value.is_object()) {
        std::vector<std::string> keys;
        for (const auto& [key, member] : value.items()) {
            keys.push_back(key);
            expect_sorted_keys(member);
        }
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << value.dump();
    } else if (value.is_array()) {
        for (const auto& element : value) expect_sorted_keys(element);
    }
}

// The snapshot as the page reads it from the bridge's reply text.
nlohmann::ordered_json bootstrap(TestApp& test)
{
    auto answer = bootstrap_command(test.app, nlohmann::json::object());
    EXPECT_TRUE(answer.has_value());
    // Parsed as ordered_json so keys keep the reply's text order for expect_sorted_keys; the
    // snapshot itself sits under "value".
    return nlohmann::ordered_json::parse(command_reply_text(answer))["value"];
}

TEST(Bootstrap, EmptyLauncherAnswersSortedKeysAndEmptyArrays)
{
    TempDir root;
    TestApp test(root.path());
    auto info = bootstrap(test);
    expect_sorted_keys(info);
    // Each list is an empty array, not null or absent, when state holds nothing for it.
    for (const char* key :
         {"installed", "needs_repair", "disk_not_connected", "downloads", "updates", "running", "deeplinks"}) {
        ASSERT_TRUE(info[key].is_array()) << key;
        EXPECT_TRUE(info[key].empty()) << key;
    }
    EXPECT_EQ(info["version"], "0.1.0");
    EXPECT_EQ(info["platform"], "linux");
    EXPECT_EQ(info["img_base"], "timg://localhost/");
    EXPECT_EQ(info["fixtures"], false);
    EXPECT_EQ(info["api_env"], false);
    EXPECT_EQ(info["api_base"], "https://api.tolvane.games/api/v1");
    EXPECT_EQ(info["site_base"], "https://api.tolvane.games");
    EXPECT_EQ(info["user"], nullptr);
    // Without a setting both the install root and the default folder are local/games under the
    // test's root.
    EXPECT_EQ(info["install_root"], (root.path() / "local" / "games").string());
    EXPECT_EQ(info["default_install_dir"], (root.path() / "local" / "games").string());
    // Both cache members are present as null when no cached file exists.
    EXPECT_EQ(info["cache"].dump(), R"({"home":null,"library":null})");
    // Answering a bootstrap also marks the UI as ready.
    EXPECT_TRUE(test.state().ui_ready.load());
}

TEST(Bootstrap, ReportsTheStateRecordsWithSortedKeys)
{
    TempDir root;
    TestApp test(root.path());
    auto& state = test.state();
    state.fixtures_dir = root.path() / "fixtures";
    // The answer shows these same values with keys sorted; the negative build_id is passed through
    // unchanged.
    state.installed["neon-drift"] = InstallRecord{"neon-drift", "Neon Drift", "1.2.0", -7,         "linux", "x64",
                                                  "zip",        "run.sh",     "2026-01-02T03:04:05Z", 1234,    "/games/neon"};
    state.downloads.entries.push_back(DownloadProgress{"moss", "Moss", "0.3", "downloading", 10, 100, 5, std::nullopt, true});
    state.available_updates["neon-drift"] = nlohmann::json{{"slug", "neon-drift"}, {"to", "1.3.0"}, {"build", {{"id", 9}}}};
    // Only the slug of a running game reaches the answer; its start time does not.
    state.running_games["neon-drift"] = std::chrono::steady_clock::now();

    auto info = bootstrap(test);
    expect_sorted_keys(info);
    // A fixtures folder being set is reported as true.
    EXPECT_EQ(info["fixtures"], true);
    EXPECT_EQ(info["installed"].dump(),
              R"([{"arch":"x64","build_id":-7,"dir":"/games/neon","exec":"run.sh","installed_at":"2026-01-02T03:04:05Z",)"
              R"("kind":"zip","platform":"linux","size":1234,"slug":"neon-drift","title":"Neon Drift","version":"1.2.0"}])");
    EXPECT_EQ(info["downloads"].dump(),
              R"([{"bps":5,"downloaded":10,"error":null,"phase":"downloading","slug":"moss","title":"Moss","total":100,)"
              R"("update":true,"version":"0.3"}])");
    EXPECT_EQ(info["updates"].dump(), R"([{"build":{"id":9},"slug":"neon-drift","to":"1.3.0"}])");
    EXPECT_EQ(info["running"].dump(), R"(["neon-drift"])");
}

TEST(Bootstrap, TakesQueuedDeepLinksOnceInArrivalOrder)
{
    TempDir root;
    TestApp test(root.path());
    test.state().pending_deeplinks = {nlohmann::json{{"action", "store"}},
                                      nlohmann::json{{"action", "play"}, {"slug", "moss"}}};
    EXPECT_EQ(bootstrap(test)["deeplinks"].dump(), R"([{"action":"store"},{"action":"play","slug":"moss"}])");
    // The first snapshot empties the queue, so a second one gets an empty array.
    EXPECT_EQ(bootstrap(test)["deeplinks"].dump(), "[]");
    EXPECT_TRUE(test.state().pending_deeplinks.empty());
}

TEST(Bootstrap, ReadsTheCachedLibraryOnlyWhileSignedInAndNeverShowsTheToken)
{
    TempDir root;
    TestApp test(root.path());
    write_file(test.state().cache_dir / "json" / "home.json", R"({"rows":[1]})");
    write_file(test.state().cache_dir / "json" / "library.json", R"([{"slug":"moss"}])");

    // home is read while signed out; library stays null until auth is set.
    auto signed_out = bootstrap(test);
    EXPECT_EQ(signed_out["user"], nullptr);
    EXPECT_EQ(signed_out["cache"].dump(), R"({"home":{"rows":[1]},"library":null})");

    test.state().auth = Auth{"secret-token-4711", nlohmann::json{{"name", "ada"}, {"id", 3}}};
    auto signed_in = bootstrap(test);
    EXPECT_EQ(signed_in["user"].dump(), R"({"id":3,"name":"ada"})");
    EXPECT_EQ(signed_in["cache"].dump(), R"({"home":{"rows":[1]},"library":[{"slug":"moss"}]})");
    // The auth token must not appear anywhere in the snapshot's text.
    EXPECT_EQ(signed_in.dump().find("secret-token-4711"), std::string::npos);

    // A truncated library file reads as null rather than failing the whole snapshot.
    write_file(test.state().cache_dir / "json" / "library.json", "[1,");
    EXPECT_EQ(bootstrap(test)["cache"]["library"], nullptr);
}

TEST(Bootstrap, SiteBaseDropsOneTrailingApiVersion)
{
    // Only an exact lowercase "/api/v1" at the very end is cut, and only once: a doubled suffix
    // loses one copy, other versions or letter cases are kept, "api/v1" without its leading slash
    // is kept, and "/api/v1" alone leaves an empty string.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"https://api.tolvane.games/api/v1", "https://api.tolvane.games"},
        {"http://127.0.0.1:8080/api/v1/api/v1", "http://127.0.0.1:8080/api/v1"},
        {"https://x.test/api/v2", "https://x.test/api/v2"},
        {"https://x.test/API/V1", "https://x.test/API/V1"},
        {"/api/v1", ""},
        {"api/v1", "api/v1"},
    };
    for (const auto& [base, site] : cases) EXPECT_EQ(site_base_of(base), site) << base;
}

TEST(Bootstrap, EnvironmentOverrideIsReported)
{
    TempDir root;
    TestApp test(root.path());
    // When api_env is set it replaces the API base, is reported as true, and the site base is
    // derived from it.
    test.state().api_env = "http://127.0.0.1:9/api/v1";
    auto info = bootstrap(test);
    EXPECT_EQ(info["api_env"], true);
    EXPECT_EQ(info["api_base"], "http://127.0.0.1:9/api/v1");
    EXPECT_EQ(info["site_base"], "http://127.0.0.1:9");
}

TEST(Bootstrap, PreloadedAnswersServeOnlyWhileTheirFileIsUnchanged)
{
    TempDir root;
    TestApp test(root.path());
    cache_put(test.state(), "home", nlohmann::json{{"rows", 1}});
    cache_put(test.state(), "library", nlohmann::json{{"games", nlohmann::json::array()}});
    test.state().auth = Auth{"t", nullptr};
    // Preloaded while signed in, so the library answer is read ahead too.
    preload_snapshot_answers(test.app);
    // Written after the preload: the snapshot must show the newer answer.
    cache_put(test.state(), "library", nlohmann::json{{"games", {1}}});

    auto first = bootstrap(test);
    // home is unchanged since the preload, so its preloaded answer may serve here.
    EXPECT_EQ(first["cache"]["home"], (nlohmann::json{{"rows", 1}}));
    EXPECT_EQ(first["cache"]["library"], (nlohmann::json{{"games", {1}}}));

    // Later snapshots (a reloaded page) read the files again.
    cache_put(test.state(), "home", nlohmann::json{{"rows", 2}});
    EXPECT_EQ(bootstrap(test)["cache"]["home"], (nlohmann::json{{"rows", 2}}));
}

// The reply is written around the cached answers' preloaded text: it must be byte for byte what
// the JSON library writes for the whole snapshot, and the same as without the preload.
TEST(Bootstrap, ReplyTextIsTheLibrarysOwnWritingWithOrWithoutThePreload)
{
    TempDir root;
    TestApp test(root.path());
    // Non-ASCII keys, U+2028, a negative zero and a large exponent test that the spliced text is
    // written exactly as the library would write those values.
    auto answer = nlohmann::json::parse(R"({"zeta":1,"alpha":{"\u00e9t\u00e9":"a\u2028b","b":[1.5,2,-0.0,1e300]},"m":null})");
    cache_put(test.state(), "home", answer);
    cache_put(test.state(), "library", answer);
    test.state().auth = Auth{"t", nullptr};

    auto reply_text = [&] { return command_reply_text(bootstrap_command(test.app, nlohmann::json::object())); };
    preload_snapshot_answers(test.app);
    auto preloaded = reply_text();
    auto read_now = reply_text();
    // The first reply may use the preload and the second reads the files again; their text must be
    // identical.
    EXPECT_EQ(preloaded, read_now);

    auto reply = parse_json_strict(preloaded);
    ASSERT_TRUE(reply.has_value());
    // The reply's form is {"ok":true,"value":…} with the value written by dump_json.
    EXPECT_EQ(preloaded, "{\"ok\":true,\"value\":" + dump_json((*reply)["value"]) + "}");
    EXPECT_EQ((*reply)["value"]["cache"]["library"], answer);
}

}  // namespace
}  // namespace tolvane
