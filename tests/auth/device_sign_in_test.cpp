#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "auth/device_sign_in.h"
#include "state/json_text.h"
#include "support/fake_store.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Delivery;
using testing::FakeAnswer;
using testing::json_answer;

TEST(DeviceTimings, IntervalAndExpiryAreClampedOrDefaulted)
{
    // Only a non-negative JSON integer counts as an interval. null, negatives, fractions (even 5.0
    // or 1e1), strings and arrays give 3, 0 rises to 1, and anything above 30 is cut to 30.
    const std::pair<std::string, std::uint64_t> intervals[] = {
        {"null", 3}, {"0", 1}, {"1", 1}, {"7", 7}, {"30", 30}, {"45", 30},
        {"-1", 3},   {"2.5", 3}, {"5.0", 3}, {"1e1", 3}, {"\"5\"", 3}, {"[5]", 3},
    };
    for (const auto& [text, expected] : intervals) EXPECT_EQ(device_interval(*parse_json_strict(text)), expected) << text;

    // Expiry uses the same integer test with a default of 600 and is kept between 30 and 3600: 10
    // becomes 30 and 7200 becomes 3600.
    const std::pair<std::string, std::uint64_t> expiries[] = {
        {"null", 600}, {"10", 30}, {"30", 30}, {"100", 100}, {"3600", 3600}, {"7200", 3600}, {"2.5", 600}, {"-5", 600},
    };
    for (const auto& [text, expected] : expiries) EXPECT_EQ(device_expires_in(*parse_json_strict(text)), expected) << text;
}

class DeviceSignIn : public testing::StoreTest {
protected:
    // Answers the token endpoint from the list in order, the last one repeating.
    void token_answers(std::vector<FakeAnswer> answers)
    {
        auto list = std::make_shared<std::vector<FakeAnswer>>(std::move(answers));
        // Shared pointers let the route lambda own the list and counter after this call returns.
        // The atomic fetch_add gives each request its own index, and std::min pins indexes past
        // the end to the last answer.
        auto next = std::make_shared<std::atomic<std::size_t>>(0);
        store.route("POST", "/auth/device/token", [list, next](const testing::FakeRequest&) {
            return (*list)[std::min(next->fetch_add(1), list->size() - 1)];
        });
    }

    // Sets the shared generation and the poll to the same 7, so the attempt stays current until a
    // test bumps the generation.
    DevicePoll current_poll(std::uint64_t interval = 3, std::uint64_t expires_in = 600)
    {
        state().device_generation = 7;
        return DevicePoll{"dc", interval, expires_in, 7};
    }

    std::vector<std::string> device_events()
    {
        std::vector<std::string> texts;
        for (const auto& event : test_app.events.events_named("auth://device")) texts.push_back(event.payload_text);
        return texts;
    }

    std::size_t token_requests() { return store.requests_to("POST", "/auth/device/token").size(); }

    static FakeAnswer error_answer(int status, std::string code)
    {
        return json_answer(status, json{{"error", code}}.dump());
    }
};

TEST_F(DeviceSignIn, StartOpensTheVerificationPageAndAnswersTheReply)
{
    store.route("POST", "/auth/device",
                json_answer(200, R"({"device_code":"dc","user_code":"AB-CD","verification_uri":"https://x.org/d",
                                    "verification_uri_complete":"https://x.org/d?c=AB","interval":5,"expires_in":7200})"));
    auto reply = auth_device_start(app());
    ASSERT_TRUE(reply) << reply.error().message;
    // Only user_code, the two verification addresses and the clamped expiry (7200 cut to 3600) are
    // passed back; device_code and interval are not.
    EXPECT_EQ(dump_json(*reply),
              R"({"expires_in":3600,"user_code":"AB-CD","verification_uri":"https://x.org/d","verification_uri_complete":"https://x.org/d?c=AB"})");
    EXPECT_EQ(test_app.opener.opened(), std::vector<std::string>{"https://x.org/d?c=AB"});
    EXPECT_GE(state().device_generation.load(), 1u);

    auto sent = store.requests_to("POST", "/auth/device");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0].body)["client"], "launcher");
    EXPECT_TRUE(json::parse(sent[0].body)["device_name"].get<std::string>().ends_with(" (launcher)"));
    // The body must start with client then device_name, in that order, not merely contain them.
    EXPECT_TRUE(sent[0].body.starts_with(R"({"client":"launcher","device_name":)"));
}

TEST_F(DeviceSignIn, VerificationTextChoiceAndWhatIsOpened)
{
    struct Case {
        std::string members;
        std::string verification;
        json verification_uri;
        bool opened;
    };
    // An empty or non-string verification_uri_complete falls back to verification_uri. Of these
    // addresses only the lowercase http one is opened; the uppercase HTTPS and ftp ones come back
    // as text only. verification_uri is echoed as given or null, and a missing expiry becomes 600.
    const Case cases[] = {
        {R"("verification_uri_complete":"","verification_uri":"http://x/d")", "http://x/d", "http://x/d", true},
        {R"("verification_uri_complete":5,"verification_uri":"")", "", "", false},
        {R"("user_code":null)", "", nullptr, false},
        {R"("verification_uri_complete":"HTTPS://X/D")", "HTTPS://X/D", nullptr, false},
        {R"("verification_uri_complete":"ftp://x/d","verification_uri":7)", "ftp://x/d", 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        auto opened_before = test_app.opener.opened().size();
        store.route("POST", "/auth/device", json_answer(200, R"({"device_code":"dc",)" + c.members + "}"));
        auto reply = auth_device_start(app());
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["verification_uri_complete"], c.verification);
        EXPECT_EQ(json((*reply)["verification_uri"]), c.verification_uri);
        EXPECT_EQ(json((*reply)["user_code"]), nullptr);
        EXPECT_EQ((*reply)["expires_in"], 600);
        EXPECT_EQ(test_app.opener.opened().size(), opened_before + (c.opened ? 1 : 0));
    }

    testing::TempDir fixtures;
    state().fixtures_dir = fixtures.path();
    auto offline = auth_device_start(app());  // answered by the fixtures, whatever they say
    // Still only the first case's page: the start answered from the fixtures folder opens nothing.
    EXPECT_EQ(test_app.opener.opened().size(), 1u);
    (void)offline;
}

TEST_F(DeviceSignIn, UnusableStartAnswerStartsNothing)
{
    // A missing, empty or non-string device_code, a non-object body or an empty body each give
    // bad_response; the later 503 keeps its status.
    for (std::string answer : {"{}", R"({"device_code":""})", R"({"device_code":5})", "[]", ""}) {
        store.route("POST", "/auth/device", json_answer(200, answer));
        auto reply = auth_device_start(app());
        ASSERT_FALSE(reply) << answer;
        EXPECT_EQ(reply.error().code, "bad_response");
        EXPECT_EQ(reply.error().message, "The server didn't start sign-in");
    }
    store.route("POST", "/auth/device", json_answer(503, ""));
    auto failed = auth_device_start(app());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 503);

    // None of these failures raised the generation, opened a page or began polling.
    EXPECT_EQ(state().device_generation.load(), 0u);
    EXPECT_TRUE(test_app.opener.opened().empty());
    EXPECT_EQ(token_requests(), 0u);
}

TEST_F(DeviceSignIn, PollKeepsGoingThroughPendingSlowDownAndOffline)
{
    // A 200 whose body breaks mid-transfer is treated like being offline, and polling goes on.
    FakeAnswer broken{200, std::string(100, 'x'), "application/json", {}, Delivery::BreakBody};
    token_answers({error_answer(400, "authorization_pending"), error_answer(428, "slow_down"), broken,
                   error_answer(400, "slow_down"), error_answer(400, "slow_down"),
                   json_answer(200, R"({"token":"dt","user":{"name":"d"}})")});
    poll_device_token(app(), current_poll());

    // Each answer is preceded by a sleep: pending, the 428 slow_down and the broken body each wait
    // 3 s, and each 400 slow_down adds 2 s, giving 5 s then 7 s. So a 428 slow_down does not raise
    // the interval.
    EXPECT_EQ(test_app.clock.sleeps(), (std::vector<std::chrono::milliseconds>{3s, 3s, 3s, 3s, 5s, 7s}));
    EXPECT_EQ(token_requests(), 6u);
    EXPECT_EQ(store.requests_to("POST", "/auth/device/token")[0].body, R"({"device_code":"dc"})");
    EXPECT_EQ(stored_token(state()), "dt");
    auto events = test_app.events.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].name, "auth://changed");
    EXPECT_EQ(events[0].payload_text, R"({"user":{"name":"d"}})");
    EXPECT_EQ(events[1].name, "auth://device");
    EXPECT_EQ(events[1].payload_text, R"({"done":true})");
}

TEST_F(DeviceSignIn, PollEndsWithTheStoresRefusal)
{
    // access_denied and expired_token get fixed messages whatever the store sent, another error
    // code keeps the store's message, a 500 becomes http_error, and a 200 without a token becomes
    // bad_response.
    const std::pair<FakeAnswer, std::string> cases[] = {
        {error_answer(400, "access_denied"), R"({"error":"access_denied","message":"Sign-in was denied in the browser."})"},
        {json_answer(400, R"({"error":"expired_token","message":"gone"})"),
         R"({"error":"expired_token","message":"The sign-in code expired. Try again."})"},
        {json_answer(400, R"({"error":"invalid_grant","message":"Bad code"})"), R"({"error":"invalid_grant","message":"Bad code"})"},
        {json_answer(500, ""), R"({"error":"http_error","message":"Tolvane Games is having trouble. Try again soon."})"},
        {json_answer(200, R"({"user":{}})"), R"({"error":"bad_response","message":"The server didn't return a token"})"},
    };
    for (const auto& [answer, event] : cases) {
        test_app.events.clear();
        token_answers({answer});
        poll_device_token(app(), current_poll());
        EXPECT_EQ(device_events(), std::vector<std::string>{event});
        EXPECT_FALSE(stored_token(state()));
        EXPECT_TRUE(test_app.events.events_named("auth://changed").empty());
    }
}

TEST_F(DeviceSignIn, ExpiresAfterTheDeadlineWithoutFurtherRequests)
{
    token_answers({error_answer(400, "authorization_pending")});
    poll_device_token(app(), current_poll(10, 30));
    EXPECT_EQ(token_requests(), 3u);  // at 10, 20 and 30 s; at 40 s the code has expired
    EXPECT_EQ(device_events(),
              std::vector<std::string>{R"({"error":"expired_token","message":"The sign-in code expired. Try again."})"});
}

TEST_F(DeviceSignIn, CancelledAttemptNeverSignsIn)
{
    // Cancelled before the first request: nothing is sent, nothing reported.
    auto stale = current_poll();
    state().device_generation += 1;
    poll_device_token(app(), stale);
    EXPECT_EQ(token_requests(), 0u);
    EXPECT_TRUE(test_app.events.events().empty());

    // Cancelled while the token request was out: the token is dropped.
    token_answers({json_answer(200, R"({"token":"late"})")});
    // hold keeps the request unanswered until release, so the generation can change while it is
    // out; the poll runs on its own thread because it blocks meanwhile.
    store.hold("POST", "/auth/device/token");
    auto poll = std::async(std::launch::async, [&, attempt = current_poll()] { poll_device_token(app(), attempt); });
    ASSERT_TRUE(store.wait_for_requests("POST", "/auth/device/token"));
    state().device_generation += 1;
    store.release("POST", "/auth/device/token");
    poll.get();
    EXPECT_FALSE(stored_token(state()));
    EXPECT_TRUE(test_app.events.events().empty());
}

TEST_F(DeviceSignIn, RefusalAfterCancelIsStillReported)
{
    token_answers({error_answer(400, "access_denied")});
    store.hold("POST", "/auth/device/token");
    auto poll = std::async(std::launch::async, [&, attempt = current_poll()] { poll_device_token(app(), attempt); });
    ASSERT_TRUE(store.wait_for_requests("POST", "/auth/device/token"));
    state().device_generation += 1;
    store.release("POST", "/auth/device/token");
    poll.get();
    // One event despite the bump: the refusal is reported even though a token in the same position
    // would have been dropped.
    EXPECT_EQ(device_events().size(), 1u);
}

TEST_F(DeviceSignIn, ASecondStartSupersedesTheFirst)
{
    auto started = std::make_shared<std::atomic<int>>(0);
    store.route("POST", "/auth/device", [started](const testing::FakeRequest&) {
        // Each start gets a numbered device code and the token route echoes it, so the stored
        // token shows which attempt won.
        return json_answer(200, json{{"device_code", "dc-" + std::to_string(++*started)}}.dump());
    });
    store.route("POST", "/auth/device/token", [](const testing::FakeRequest& request) {
        return json_answer(200, json{{"token", "tok-" + json::parse(request.body)["device_code"].get<std::string>()}}.dump());
    });
    store.hold("POST", "/auth/device/token");
    ASSERT_TRUE(auth_device_start(app()));
    // The first poll's request is already held when the second start bumps the generation.
    ASSERT_TRUE(store.wait_for_requests("POST", "/auth/device/token", 1));
    ASSERT_TRUE(auth_device_start(app()));
    ASSERT_TRUE(store.wait_for_requests("POST", "/auth/device/token", 2));
    store.release("POST", "/auth/device/token");

    ASSERT_TRUE(test_app.events.wait_for("auth://device"));
    test_app.runtime.reset();  // lets the superseded poll run to its end
    EXPECT_EQ(stored_token(state()), "tok-dc-2");
    EXPECT_EQ(device_events(), std::vector<std::string>{R"({"done":true})"});
    EXPECT_EQ(test_app.events.events_named("auth://changed").size(), 1u);
}

}  // namespace
}  // namespace tolvane
