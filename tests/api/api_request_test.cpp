/*
 * Tests api_request against a fake store: how error answers map to a code, message and status,
 * which success bodies become JSON or null, which headers and body are sent, and how network
 * failures and oversized answers are reported. They also cover the sign-out a 401 triggers, only
 * for signed-in calls outside the sign-in paths and never over a newer sign-in, and the fixtures
 * used in offline mode. Each test routes answers on the fake store, calls api_request and checks
 * both the result and the requests the store recorded.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "api/api_request.h"
#include "cache/response_cache.h"
#include "state/file_io.h"
#include "state/json_text.h"
#include "state/settings_store.h"
#include "support/fake_store.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Delivery;
using testing::FakeAnswer;
using testing::json_answer;

// The fake store, app, state and sign-in helpers come from testing::StoreTest.
class ApiRequest : public testing::StoreTest {};

// One error answer and the code and message api_request must report for it; the status is expected
// back unchanged.
struct MappingCase {
    int status;
    std::string body;
    std::string code;
    std::string message;
};

TEST_F(ApiRequest, MapsErrorAnswersToCodeAndMessage)
{
    // From the table: only 500 to 599 get the trouble message, so 600 falls to "Request failed
    // (N)". A string "error" becomes the code and a non-empty "message" overrides the default.
    // Defaults are keyed by exact code, so "Banned" gets the plain 401 text. A non-string error
    // keeps "http_error", an empty string is kept as the code, and non-object bodies are ignored.
    const MappingCase cases[] = {
        {503, "", "http_error", "Tolvane Games is having trouble. Try again soon."},
        {500, "", "http_error", "Tolvane Games is having trouble. Try again soon."},
        {599, "", "http_error", "Tolvane Games is having trouble. Try again soon."},
        {600, "", "http_error", "Request failed (600)"},
        {418, "", "http_error", "Request failed (418)"},
        {304, "", "http_error", "Request failed (304)"},
        {404, "", "http_error", "Not found"},
        {429, "", "http_error", "Too many attempts. Wait a minute and try again."},
        {401, "", "http_error", "Please sign in"},
        {500, R"({"error":"maintenance","message":"Back soon"})", "maintenance", "Back soon"},
        {403, R"({"error":"banned"})", "banned", "This account has been suspended"},
        {403, R"({"error":"banned","message":"Until May"})", "banned", "Until May"},
        {401, R"({"error":"invalid_credentials","message":""})", "invalid_credentials", "Wrong username or password"},
        {401, R"({"error":"Banned"})", "Banned", "Please sign in"},
        {400, R"({"error":42})", "http_error", "Request failed (400)"},
        {400, R"({"error":""})", "", "Request failed (400)"},
        {400, R"({"error":null,"message":7})", "http_error", "Request failed (400)"},
        {404, R"([{"error":"x"}])", "http_error", "Not found"},
        {429, R"("text")", "http_error", "Too many attempts. Wait a minute and try again."},
        {502, "<html>bad gateway</html>", "http_error", "Tolvane Games is having trouble. Try again soon."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // The route is replaced on every pass, so each case answers the same path.
        store.route("GET", "/t", json_answer(c.status, c.body));
        auto result = api_request(app(), "GET", "/t");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().status, c.status);
    }
}

TEST_F(ApiRequest, SuccessBodiesBecomeJsonOrNull)
{
    // A success status never fails: trimmed JSON is parsed, while an empty 204, a non-JSON type,
    // trailing text, a byte-order mark or 129 levels of nesting all give null. A 100,000-character
    // value sent chunked must still arrive whole.
    const std::pair<FakeAnswer, json> cases[] = {
        {json_answer(200, R"({"a":[1,2]})"), json{{"a", {1, 2}}}},
        {json_answer(201, " \r\n\t7 "), json(7)},
        {json_answer(204, ""), json(nullptr)},
        {FakeAnswer{200, "<html></html>", "text/html"}, json(nullptr)},
        {json_answer(200, R"({"a":1} trailing)"), json(nullptr)},
        {json_answer(200, "\xEF\xBB\xBF{}"), json(nullptr)},
        {json_answer(200, std::string(129, '[') + std::string(129, ']')), json(nullptr)},
        {FakeAnswer{200, R"({"big":")" + std::string(100'000, 'x') + R"("})", "application/json", {},
                    Delivery::Chunked},
         json{{"big", std::string(100'000, 'x')}}},
    };
    for (const auto& [answer, expected] : cases) {
        SCOPED_TRACE(answer.body.substr(0, 40));
        store.route("GET", "/ok", answer);
        auto result = api_request(app(), "GET", "/ok");
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, expected);
    }
}

TEST_F(ApiRequest, SendsAcceptTokenAndCompactBodyOnly)
{
    // The query string, percent escape included, must reach the store exactly as given.
    store.route("GET", "/home?x=%20y", json_answer(200, "{}"));
    store.route("POST", "/things", json_answer(200, "{}"));

    ASSERT_TRUE(api_request(app(), "GET", "/home?x=%20y"));
    sign_in("tok-1");
    json body = json::object();
    body["zeta"] = "z z";
    body["alpha"] = 1;
    // The body is sent compact with keys in sorted order: "alpha" before "zeta", no spaces between
    // tokens.
    ASSERT_TRUE(api_request(app(), "POST", "/things", body));

    auto get = store.requests_to("GET", "/home?x=%20y");
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(get[0].header("Accept"), "application/json");
    // Before sign-in no Authorization is sent, and a call without a body sends no Content-Type.
    EXPECT_FALSE(get[0].header("Authorization"));
    EXPECT_FALSE(get[0].header("Content-Type"));
    EXPECT_EQ(get[0].body, "");

    auto post = store.requests_to("POST", "/things");
    ASSERT_EQ(post.size(), 1u);
    EXPECT_EQ(post[0].header("Accept"), "application/json");
    EXPECT_EQ(post[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(post[0].header("Content-Type"), "application/json");
    EXPECT_EQ(post[0].body, R"({"alpha":1,"zeta":"z z"})");
}

TEST_F(ApiRequest, TokenThatWouldSplitTheHeaderIsNeverSent)
{
    // A token holding CR LF would add a header line; the call must fail as offline without any
    // request reaching the store.
    sign_in("tok\r\nX-Injected: 1");
    store.route("GET", "/me", json_answer(200, "{}"));
    auto result = api_request(app(), "GET", "/me");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "offline");
    EXPECT_TRUE(store.requests().empty());
}

TEST_F(ApiRequest, AnswerLargerThanTheCapOnceDecodedIsABadResponse)
{
    // Spaces compress to almost nothing: the wire carries a fraction of what the answer decodes to.
    std::string over = "[" + std::string(MAX_STORE_ANSWER_BYTES, ' ') + "]";
    store.route("GET", "/huge", json_answer(200, over));
    auto result = api_request(app(), "GET", "/huge");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "bad_response");
    // Status 0, although the store answered 200, because the decoded body exceeded the cap.
    EXPECT_EQ(result.error().status, 0);
    auto requests = store.requests_to("GET", "/huge");
    ASSERT_EQ(requests.size(), 1u);
    // The request asked for gzip, which is what lets the wire carry less than the cap.
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "gzip");
}

TEST_F(ApiRequest, NetworkFailuresAreOfflineWithStatusZero)
{
    state().api_env = testing::refused_base();
    auto refused = api_request(app(), "GET", "/home", std::nullopt, 2s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "offline");
    EXPECT_EQ(refused.error().message, "Can't reach Tolvane Games right now");
    EXPECT_EQ(refused.error().status, 0);

    state().api_env = store.base();
    FakeAnswer slow_head = json_answer(200, "{}");
    // The head arrives after 5 s but the call allows 300 ms, so it must end as a timeout.
    slow_head.head_delay = 5s;
    store.route("GET", "/slow", slow_head);
    auto late = api_request(app(), "GET", "/slow", std::nullopt, 300ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, "offline");
    EXPECT_EQ(late.error().message, "The server took too long to answer");
    EXPECT_EQ(late.error().status, 0);

    for (auto delivery : {Delivery::StallBody, Delivery::BreakBody}) {
        // A body stalled or cut within the 500 ms limit is "Connection interrupted" with status 0,
        // even though the head said 500.
        store.route("GET", "/cut", FakeAnswer{500, std::string(4000, 'x'), "application/octet-stream", {}, delivery});
        auto cut = api_request(app(), "GET", "/cut", std::nullopt, 500ms);
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().code, "offline");
        EXPECT_EQ(cut.error().message, "Connection interrupted");
        EXPECT_EQ(cut.error().status, 0);
    }
}

TEST_F(ApiRequest, UnauthorizedSignsOutOnlySignedInCallsOutsideAuthPaths)
{
    // Only the exact paths "/auth/login", "/auth/device/token" and "/auth/logout" are spared.
    // "/auth" itself and "/Auth/login" still sign out, so the match is neither by prefix nor
    // case-blind.
    const std::pair<std::string, bool> cases[] = {
        {"/me", true},           {"/auth", true},          {"/Auth/login", true}, {"/library/x/played", true},
        {"/auth/login", false},  {"/auth/device/token", false}, {"/auth/logout", false},
    };
    for (const auto& [path, signs_out] : cases) {
        SCOPED_TRACE(path);
        test_app.events.clear();
        sign_in("tok-1");
        // The cached library is seeded so its removal shows the sign-out cleared the cache too.
        cache_put(state(), "library", json::array());
        store.route("GET", path, json_answer(401, R"({"error":"unauthorized"})"));

        auto result = api_request(app(), "GET", path);
        ASSERT_FALSE(result);
        ASSERT_EQ(result.error().status, 401) << result.error().code << ": " << result.error().message;
        // The sign-out is complete by the time the caller sees the error.
        EXPECT_EQ(stored_token(state()).has_value(), !signs_out);
        EXPECT_EQ(std::filesystem::exists(state().data_dir / "auth.json"), !signs_out);
        EXPECT_EQ(std::filesystem::exists(cache_path(state(), "library")), !signs_out);
        auto changed = test_app.events.events_named("auth://changed");
        ASSERT_EQ(changed.size(), signs_out ? 1u : 0u);
        if (signs_out) {
            EXPECT_EQ(changed[0].payload_text, R"({"user":null})");
        }
    }

    // Signed out, no 401 signs out or tells the page anything.
    set_auth(state(), std::nullopt);
    test_app.events.clear();
    store.route("GET", "/me", json_answer(401, ""));
    EXPECT_FALSE(api_request(app(), "GET", "/me"));
    EXPECT_TRUE(test_app.events.events().empty());
}

TEST_F(ApiRequest, LateUnauthorizedLeavesANewerSignInAlone)
{
    // The 401 belongs to the sign-in the call was made with (or to none at all).
    for (std::optional<std::string> first : {std::optional<std::string>("old"), std::optional<std::string>()}) {
        SCOPED_TRACE(first.value_or("signed out"));
        test_app.events.clear();
        set_auth(state(), first ? std::optional<Auth>(Auth{*first, json::object()}) : std::nullopt);
        store.route("GET", "/me", json_answer(401, ""));
        // The answer is held until the newer sign-in is stored, so the 401 arrives after the state
        // changed.
        store.hold("GET", "/me");
        auto seen = store.requests_to("GET", "/me").size();
        auto call = std::async(std::launch::async, [&] { return api_request(app(), "GET", "/me"); });
        // Routes persist across passes, so the count seen before the call is the base for waiting
        // on one more request.
        ASSERT_TRUE(store.wait_for_requests("GET", "/me", seen + 1));
        sign_in("newer");
        store.release("GET", "/me");

        auto result = call.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, 401);
        // The newer sign-in survives and no auth event is sent.
        EXPECT_EQ(stored_token(state()), "newer");
        EXPECT_TRUE(test_app.events.events_named("auth://changed").empty());
    }
}

TEST_F(ApiRequest, SignOutAlwaysTellsThePage)
{
    sign_out(app());  // signed out, no cached library: still one event, nothing fails
    auto changed = test_app.events.events_named("auth://changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload_text, R"({"user":null})");

    sign_in("tok");
    cache_put(state(), "library", json::object());
    sign_out(app());
    EXPECT_FALSE(stored_token(state()));
    EXPECT_FALSE(std::filesystem::exists(state().data_dir / "auth.json"));
    EXPECT_FALSE(std::filesystem::exists(cache_path(state(), "library")));
}

TEST_F(ApiRequest, OfflineModeAsksTheFixturesNotTheNetwork)
{
    testing::TempDir fixtures;
    // With a fixtures folder set, answers come from it; this empty folder has no route, so the
    // result is a 404 without touching the store.
    state().fixtures_dir = fixtures.path();
    sign_in("tok");

    auto result = api_request(app(), "GET", "/no-such-route");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "not_found");
    EXPECT_EQ(result.error().message, "Not found");
    EXPECT_EQ(result.error().status, 404);
    EXPECT_TRUE(store.requests().empty());
    // A 404 is not a 401, so the sign-in is kept.
    EXPECT_TRUE(stored_token(state()));
}

}  // namespace
}  // namespace tolvane
