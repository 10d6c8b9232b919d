/*
 * Runs the store command bodies directly against a fake store, so argument checks, requests,
 * caching and sign-in state can be checked without a dispatcher. The fixture looks each command up
 * by name in store_command_specs and calls its body with the test app and JSON arguments. Answers
 * are scripted with store.route, and store.requests shows what was actually sent. Cached answers
 * are read back from disk through cache_path. Two tests hold a request open while the call runs on
 * another thread, then sign out or sign in again before releasing it, to check that a late answer
 * respects the newer sign-in state.
 */
#include <future>

#include <gtest/gtest.h>

#include "api/api_request.h"
#include "cache/response_cache.h"
#include "commands/command_table.h"
#include "state/json_text.h"
#include "state/platform_profile.h"
#include "state/settings_store.h"
#include "support/fake_store.h"

namespace tolvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::json_answer;

class StoreCommands : public testing::StoreTest {
protected:
    // Scans the spec list for the name. An unknown name records a non-fatal failure and returns an
    // error, so the test goes on and fails on its own assertions.
    CommandResult run(std::string_view name, const json& args = json::object())
    {
        for (const auto& command : store_command_specs())
            if (command.name == name) return command.body(app(), args);
        ADD_FAILURE() << "no command " << name;
        return std::unexpected(ordered_json("missing"));
    }

    // The error object a failed body answers.
    static json error_of(const CommandResult& result)
    {
        // Also asserts that the call failed. On an unexpected success it returns null instead of
        // calling error(), so the comparison fails rather than the test crashing.
        EXPECT_FALSE(result);
        return result ? json() : json(result.error());
    }

    // Answers the string "absent" when the cache file can't be read, so tests can assert that
    // nothing was written.
    json cached(std::string_view key) { return read_json_file(cache_path(state(), key)).value_or("absent"); }

    // Builds a minimal game answer with one build for THIS_PLATFORM, so the command has a matching
    // build to annotate; its version "1.0" is read back under "_dl".
    static json game(std::string slug)
    {
        return {{"slug", slug},
                {"latest",
                 {{"version", "1.0"},
                  {"builds", {{{"platform", std::string(THIS_PLATFORM.platform)}, {"arch", std::string(THIS_PLATFORM.arch)}}}}}}};
    }
};

TEST_F(StoreCommands, AllAreAsync)
{
    std::vector<std::string> names;
    for (const auto& command : store_command_specs()) {
        names.emplace_back(command.name);
        EXPECT_EQ(command.mode, CommandMode::Async) << command.name;
    }
    // Pins the order of the spec list, not only the set of names.
    EXPECT_EQ(names, (std::vector<std::string>{"api_home", "api_catalog", "api_game", "api_library", "library_set",
                                               "auth_login", "auth_logout", "auth_me", "auth_device_start"}));
}

TEST_F(StoreCommands, ArgumentErrorsRejectBeforeTheBodyRuns)
{
    // Each case has a wrong type, a negative or fractional page, a page one past the 32-bit range
    // (4294967296 is 2^32), a missing required field, or an array instead of an object.
    const std::pair<std::string, json> cases[] = {
        {"api_catalog", {{"page", "2"}}},
        {"api_catalog", {{"page", -1}}},
        {"api_catalog", {{"page", 2.5}}},
        {"api_catalog", {{"page", 4294967296ull}}},
        {"api_catalog", {{"q", 5}}},
        {"api_catalog", {{"cached", "yes"}}},
        {"api_game", json::object()},
        {"api_game", {{"slug", nullptr}}},
        {"api_game", json::array()},
        {"library_set", {{"slug", "BAD SLUG"}}},
        {"auth_login", {{"login", "a"}}},
        {"auth_login", {{"login", "a"}, {"password", 1}}},
    };
    for (const auto& [name, args] : cases) {
        auto result = run(name, args);
        ASSERT_FALSE(result) << name << " " << args.dump();
        // Argument errors are plain strings, unlike the {code, message, status} objects that body
        // errors give.
        EXPECT_TRUE(result.error().is_string()) << result.error().dump();
    }
    // The missing "owned" is reported, not the bad slug.
    auto owned = run("library_set", {{"slug", "BAD SLUG"}});
    // When both arguments are wrong, the missing field is the one reported.
    EXPECT_NE(owned.error().get<std::string>().find("owned"), std::string::npos);
    // No request reached the store, so the rejection came before the body ran.
    EXPECT_TRUE(store.requests().empty());
}

TEST_F(StoreCommands, CatalogOptionalArgumentsMayBeNullOrFalse)
{
    store.route("GET", "/catalog?page=1", json_answer(200, "[]"));
    // A blank q, a null tag and a null page all fall back to the plain first-page request.
    auto result = run("api_catalog", {{"q", "  "}, {"tag", nullptr}, {"cached", false}, {"page", nullptr}});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, ordered_json::array());
    EXPECT_EQ(store.requests_to("GET", "/catalog?page=1").size(), 1u);
    // No route exists for page 2, so with cached true the answer is null and no error is raised.
    EXPECT_EQ(run("api_catalog", {{"cached", true}, {"page", 2}}), ordered_json(nullptr));
}

TEST_F(StoreCommands, HomeIsCachedOnSuccessOnly)
{
    store.route("GET", "/home", json_answer(200, R"({"rows":[]})"));
    EXPECT_EQ(run("api_home"), ordered_json({{"rows", ordered_json::array()}}));
    EXPECT_EQ(cached("home"), json({{"rows", json::array()}}));

    // A failed refresh must leave the earlier cached copy in place.
    store.route("GET", "/home", json_answer(500, ""));
    EXPECT_EQ(error_of(run("api_home"))["status"], 500);
    EXPECT_EQ(cached("home"), json({{"rows", json::array()}}));
}

TEST_F(StoreCommands, GameChecksTheSlugAndCachesTheAnnotatedAnswer)
{
    // Rejected cases are an uppercase letter, an empty slug, 101 characters, a slash and a space.
    // The status is 0 because no request is made.
    for (const std::string& slug : std::vector<std::string>{"Bad", "", std::string(101, 'a'), "a/b", "a b"}) {
        EXPECT_EQ(error_of(run("api_game", {{"slug", slug}})),
                  json({{"code", "bad_slug"}, {"message", "Invalid game id"}, {"status", 0}}));
    }
    EXPECT_TRUE(store.requests().empty());

    // 100 characters is the longest slug accepted.
    const std::string longest(100, 'z');
    store.route("GET", "/games/" + longest, json_answer(200, game(longest).dump()));
    auto result = run("api_game", {{"slug", longest}});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->contains("_dl"));
    EXPECT_EQ(json((*result)["_dl"]["version"]), "1.0");
    // The cache holds the annotated answer, "_dl" included, not the raw store body.
    EXPECT_EQ(cached("game-" + longest), json(*result));

    // "gone" has no route, so the fake store answers 404 and nothing is cached.
    EXPECT_EQ(error_of(run("api_game", {{"slug", "gone"}})),
              json({{"code", "http_error"}, {"message", "Not found"}, {"status", 404}}));
    EXPECT_EQ(cached("game-gone"), "absent");
}

TEST_F(StoreCommands, LibraryNeedsASignInAndAnnotatesEachGame)
{
    // A copy cached earlier must survive the signed-out refusal.
    cache_put(state(), "library", json{{"old", 1}});
    EXPECT_EQ(error_of(run("api_library")),
              json({{"code", "signed_out"}, {"message", "Sign in to see your library"}, {"status", 401}}));
    EXPECT_EQ(cached("library"), json({{"old", 1}}));
    EXPECT_TRUE(store.requests().empty());

    sign_in("tok");
    // The second entry is a number. It comes back unchanged, while the object entry gets "_dl".
    store.route("GET", "/library", json_answer(200, json{{"games", {game("a"), 5}}}.dump()));
    auto result = run("api_library");
    ASSERT_TRUE(result);
    EXPECT_TRUE((*result)["games"][0].contains("_dl"));
    EXPECT_EQ(json((*result)["games"][1]), 5);
    EXPECT_EQ(cached("library"), json(*result));

    // A "games" value that isn't an array is answered and cached as it is.
    store.route("GET", "/library", json_answer(200, R"({"games":"none"})"));
    EXPECT_EQ(run("api_library"), ordered_json({{"games", "none"}}));
    EXPECT_EQ(cached("library"), json({{"games", "none"}}));
}

TEST_F(StoreCommands, LibraryAnswerAfterSignOutIsNotCached)
{
    sign_in("tok");
    store.route("GET", "/library", json_answer(200, R"({"games":[]})"));
    // The held request stays pending until it is released. That gives sign_out a window between
    // sending the request and getting the answer.
    store.hold("GET", "/library");
    auto call = std::async(std::launch::async, [&] { return run("api_library"); });
    ASSERT_TRUE(store.wait_for_requests("GET", "/library"));
    sign_out(app());
    store.release("GET", "/library");
    // The call itself still succeeds; only the cache write is skipped.
    EXPECT_TRUE(call.get());
    EXPECT_EQ(cached("library"), "absent");
}

TEST_F(StoreCommands, LibrarySetPutsOrDeletesAndAnswersNull)
{
    store.route("PUT", "/library/a", json_answer(200, R"({"ok":true})"));
    // A 204 with an empty body counts as success.
    store.route("DELETE", "/library/a", json_answer(204, ""));
    EXPECT_EQ(run("library_set", {{"slug", "a"}, {"owned", true}}), ordered_json(nullptr));
    EXPECT_EQ(run("library_set", {{"slug", "a"}, {"owned", false}}), ordered_json(nullptr));
    EXPECT_EQ(store.requests().size(), 2u);
    EXPECT_EQ(error_of(run("library_set", {{"slug", "A"}, {"owned", true}}))["code"], "bad_slug");
    // "b" has no route, so the fake store's 404 comes through as the status.
    EXPECT_EQ(error_of(run("library_set", {{"slug", "b"}, {"owned", true}}))["status"], 404);
}

TEST_F(StoreCommands, AuthMeStoresWhateverTheStoreAnswersBesideTheToken)
{
    EXPECT_EQ(error_of(run("auth_me")), json({{"code", "signed_out"}, {"message", "Not signed in"}, {"status", 0}}));

    sign_in("tok", {{"name", "old"}});
    // Clears the events raised by sign_in, so only events from the refresh are counted.
    test_app.events.clear();
    // A bare string is stored as the user just like an object.
    for (json user : {json{{"name", "new"}}, json("just text")}) {
        store.route("GET", "/me", json_answer(200, user.dump()));
        EXPECT_EQ(run("auth_me"), ordered_json(user));
        EXPECT_EQ(stored_token(state()), "tok");
        EXPECT_EQ(stored_user(state()), user);
        EXPECT_EQ(load_auth(state().data_dir)->user, user);
    }
    EXPECT_TRUE(test_app.events.events().empty());

    store.route("GET", "/me", json_answer(401, ""));
    EXPECT_EQ(error_of(run("auth_me"))["status"], 401);
    EXPECT_FALSE(stored_token(state()));
    EXPECT_EQ(test_app.events.events_named("auth://changed").size(), 1u);
}

TEST_F(StoreCommands, LateAuthMeNeverUndoesASignOutOrANewerSignIn)
{
    store.route("GET", "/me", json_answer(200, R"({"name":"stale"})"));
    // Signs in, holds /me, starts auth_me on another thread, waits until its request is in flight,
    // applies the change, then releases the held answer.
    auto late_me = [&](auto change) {
        sign_in("tok", {{"name", "first"}});
        // The route and the request log persist across both calls, so the wait targets one more
        // request than were already seen.
        auto seen = store.requests_to("GET", "/me").size();
        store.hold("GET", "/me");
        auto call = std::async(std::launch::async, [&] { return run("auth_me"); });
        EXPECT_TRUE(store.wait_for_requests("GET", "/me", seen + 1));
        change();
        store.release("GET", "/me");
        return call.get();
    };

    auto after_sign_out = late_me([&] { sign_out(app()); });
    // A call that never reached the store says why (its message), not only "offline".
    EXPECT_EQ(error_of(after_sign_out)["code"], "signed_out") << error_of(after_sign_out).dump();
    // The stale answer must not restore the token, either in memory or on disk.
    EXPECT_FALSE(stored_token(state()));
    EXPECT_FALSE(load_auth(state().data_dir));

    auto after_new_sign_in = late_me([&] { sign_in("newer", {{"name", "second"}}); });
    ASSERT_TRUE(after_new_sign_in);
    // The answer is the newer stored user, not the held "stale" body.
    EXPECT_EQ(*after_new_sign_in, ordered_json({{"name", "second"}}));
    EXPECT_EQ(stored_token(state()), "newer");
    EXPECT_EQ(stored_user(state()), json({{"name", "second"}}));
}

}  // namespace
}  // namespace tolvane
