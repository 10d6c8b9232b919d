/*
 * Tests the stored records and the shared AppState around them. parse_settings_text and
 * parse_auth_text accept an object with typed known keys or a positional array, and refuse any
 * other text as a whole. load_settings falls back to defaults. set_auth writes or deletes an
 * owner-only auth.json and updates memory; set_auth_if_token does so only while the stored token
 * matches. The accessors resolve the install root, the API base and running games.
 */
#include <fstream>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "state/json_text.h"
#include "state/platform_profile.h"
#include "state/settings_store.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

TEST(SettingsFile, ParsesOnlyWholeValidRecords)
{
    struct Case {
        const char* name;
        std::string text;
        std::optional<Settings> expected;  // nothing: the file is invalid
    };
    // Settings fields run install_dir, auto_update_games, api_base, and auto-update defaults to
    // true. A known key given twice or with the wrong type refuses the file, while unknown keys
    // may repeat and are skipped. Four array entries are refused.
    const Case cases[] = {
        {"only auto update", R"({"auto_update_games": false})", Settings{"", false, ""}},
        {"null install dir", R"({"install_dir": null})", std::nullopt},
        {"install dir twice", R"({"install_dir": "a", "install_dir": "b"})", std::nullopt},
        {"unknown key twice is skipped", R"({"x": 1, "x": [2], "api_base": "http://h"})", Settings{"", true, "http://h"}},
        {"array of one", R"(["/games"])", Settings{"/games", true, ""}},
        {"empty array", "[]", Settings{}},
        {"array of four", R"(["a", true, "b", 1])", std::nullopt},
        {"array with wrong type", R"([1])", std::nullopt},
        {"byte order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"trailing text", "{} x", std::nullopt},
        {"string top level", R"("x")", std::nullopt},
        {"auto update as text", R"({"auto_update_games": "false", "install_dir": "/g"})", std::nullopt},
        {"blanks kept", R"({"install_dir": "  "})", Settings{"  ", true, ""}},
        {"any order", R"({"api_base": "b", "install_dir": "a", "auto_update_games": true})", Settings{"a", true, "b"}},
    };
    // Comparing optionals means a nullopt expectation matches only a refused text.
    for (const auto& test : cases) EXPECT_EQ(parse_settings_text(test.text), test.expected) << test.name;
}

TEST(SettingsFile, MissingOrInvalidFileGivesDefaults)
{
    testing::TempDir dir;
    // No settings.json exists yet, so the defaults come back.
    EXPECT_EQ(load_settings(dir.path()), Settings{});
    std::ofstream(dir / "settings.json") << R"({"install_dir": null, "api_base": "x"})";
    // A null install_dir invalidates the whole record, so the valid api_base is dropped too.
    EXPECT_EQ(load_settings(dir.path()), Settings{});
}

TEST(SettingsFile, WrittenBytesAndSortedJsonValue)
{
    Settings settings{"C:\\Games \"x\"\n/\xC3\xA9", false, "https://a/api/v1"};
    // The pretty form uses two-space indentation and keeps the field order. It escapes backslash,
    // quote and newline and writes non-ASCII bytes raw.
    EXPECT_EQ(settings_pretty_json(settings),
              "{\n  \"install_dir\": \"C:\\\\Games \\\"x\\\"\\n/\xC3\xA9\",\n  \"auto_update_games\": false,\n"
              "  \"api_base\": \"https://a/api/v1\"\n}");
    // settings_to_json sorts its keys instead, so "api_base" comes first.
    EXPECT_EQ(dump_json(settings_to_json(settings)).substr(0, 12), "{\"api_base\":");
    EXPECT_EQ(dump_json(settings_to_json(Settings{})),
              R"({"api_base":"","auto_update_games":true,"install_dir":""})");
    // Parsing the pretty text gives back equal settings.
    EXPECT_EQ(parse_settings_text(settings_pretty_json(settings)), settings);
}

TEST(AuthFile, ParsesOnlyWholeValidRecords)
{
    struct Case {
        const char* name;
        std::string text;
        bool signed_in;
    };
    // A sign-in needs a string token and a user member of any type, null included, and an empty
    // token still counts. An array must have exactly two entries, and a repeated token refuses the
    // file.
    const Case cases[] = {
        {"token only", R"({"token": "t"})", false},
        {"numeric token", R"({"token": 1, "user": {}})", false},
        {"null user", R"({"token": "t", "user": null})", true},
        {"empty token", R"({"token": "", "user": {}})", true},
        {"two element array", R"(["t", {"name": "n"}])", true},
        {"one element array", R"(["t"])", false},
        {"three element array", R"(["t", {}, 1])", false},
        {"token twice", R"({"token": "t", "token": "u", "user": null})", false},
        {"other keys skipped", R"({"x": 1, "token": "t", "user": 2})", true},
        {"number", "5", false},
    };
    for (const auto& test : cases) EXPECT_EQ(parse_auth_text(test.text).has_value(), test.signed_in) << test.name;
}

TEST(AuthFile, CompactWithUserKeysSorted)
{
    Auth auth{"tok\"en", nlohmann::json::parse(R"({"b": 1, "a": {"d": 2, "c": 3}})")};
    // The compact form puts token before user and sorts the user's keys at every level.
    EXPECT_EQ(auth_compact_json(auth), R"({"token":"tok\"en","user":{"a":{"c":3,"d":2},"b":1}})");
}

class SetAuth : public ::testing::Test {
protected:
    testing::TempDir dir;
    AppState state;
    // Each test gets its own data folder, so auth.json lands in the temporary directory.
    void SetUp() override { state.data_dir = dir.path(); }
};

TEST_F(SetAuth, WritesPrivateFileThenMemoryAndDeletesOnSignOut)
{
    set_auth(state, Auth{"t1", nlohmann::json{{"name", "ada"}}});
    EXPECT_EQ(stored_token(state), "t1");
    // The file holds the compact form of the record.
    EXPECT_EQ(read_file_bytes(dir / "auth.json"), R"({"token":"t1","user":{"name":"ada"}})");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "auth.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(load_auth(dir.path()).has_value());

    set_auth(state, std::nullopt);
    EXPECT_FALSE(stored_token(state).has_value());
    EXPECT_TRUE(stored_user(state).is_null());
    EXPECT_FALSE(std::filesystem::exists(dir / "auth.json"));
    // Signing out when no file exists must not fail or throw.
    set_auth(state, std::nullopt);  // nothing to delete: no error
}

TEST_F(SetAuth, ConditionalReplaceOnlyWhileTokenMatches)
{
    set_auth(state, Auth{"new", nullptr});
    // The expected token "old" does not match "new", so nothing changes and false comes back.
    EXPECT_FALSE(set_auth_if_token(state, std::string("old"), std::nullopt));
    EXPECT_EQ(stored_token(state), "new");
    EXPECT_TRUE(set_auth_if_token(state, std::string("new"), std::nullopt));
    EXPECT_FALSE(stored_token(state).has_value());
    // An expected nullopt matches the signed-out state, so the conditional sign-in succeeds.
    EXPECT_TRUE(set_auth_if_token(state, std::nullopt, Auth{"fresh", nullptr}));
    EXPECT_EQ(stored_token(state), "fresh");
}

TEST_F(SetAuth, FileAndMemoryAgreeAfterConcurrentSignInAndOut)
{
    for (int round = 0; round < 50; ++round) {
        std::vector<std::thread> threads;
        for (int worker = 0; worker < 4; ++worker) {
            threads.emplace_back([&, worker] {
                // Odd workers sign in with their own token and even workers sign out, so the final
                // state depends on which thread finishes last.
                if (worker % 2) set_auth(state, Auth{"token-" + std::to_string(worker), nullptr});
                else set_auth(state, std::nullopt);
            });
        }
        for (auto& thread : threads) thread.join();
        auto on_disk = load_auth(dir.path());
        auto in_memory = stored_token(state);
        // Whatever order the threads ran in, file and memory must both be signed out or hold the
        // same token.
        ASSERT_EQ(on_disk.has_value(), in_memory.has_value());
        if (on_disk) {
            EXPECT_EQ(on_disk->token, *in_memory);
        }
    }
}

TEST(AppStateAccessors, InstallRootAndApiBase)
{
    AppState state;
    state.default_install_dir = "/default/games";
    // An empty install_dir setting falls back to default_install_dir.
    EXPECT_EQ(install_root(state), "/default/games");
    state.settings.install_dir = " \t ";
    // A setting of only white space counts as empty.
    EXPECT_EQ(install_root(state), "/default/games");
    state.settings.install_dir = "  /my games \n";
    // Surrounding white space, the newline included, is trimmed, while the inner space is kept.
    EXPECT_EQ(install_root(state), "/my games");

    // api_env wins over the api_base setting, which wins over the built-in base; the setting is
    // used untrimmed.
    EXPECT_EQ(effective_api_base(state), std::string(platform_profile::BUILT_IN_API_BASE));
    state.settings.api_base = " http://setting/ ";
    EXPECT_EQ(effective_api_base(state), " http://setting/ ");
    state.api_env = "http://env";
    EXPECT_EQ(effective_api_base(state), "http://env");

    state.running_games["neon"] = std::chrono::steady_clock::now();
    EXPECT_TRUE(is_running(state, "neon"));
    // running_games is keyed by exact slug, so the lookup is case-sensitive.
    EXPECT_FALSE(is_running(state, "Neon"));
}

TEST(AppStateAccessors, SignedInWithNullUser)
{
    AppState state;
    state.auth = Auth{"t", nullptr};
    EXPECT_EQ(stored_token(state), "t");
    // A null user does not sign the state out; the token is still returned.
    EXPECT_TRUE(stored_user(state).is_null());
}

}  // namespace
}  // namespace tolvane
