#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "auth/sign_in.h"
#include "cache/response_cache.h"
#include "launch/pending_playtime.h"
#include "state/json_text.h"
#include "support/fake_store.h"

namespace tolvane {
namespace {

using nlohmann::json;
using testing::json_answer;

// Sets or unsets an environment variable for one scope.
class ScopedVariable {
public:
    // Saves any previous value first, so the destructor can restore it or unset the variable when
    // there was none. name_ keeps the caller's pointer, which must outlive the object.
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable()
    {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DeviceName, VariablesThenHostnameFileThenFallback)
{
    testing::TempDir dir;
    auto file = dir / "hostname";
    struct Case {
        std::optional<std::string> computer, host, file_text;
        std::string expected;
    };
    // Variables are used as given, spaces kept. A set but empty COMPUTERNAME gives the fallback
    // instead of HOSTNAME, while the fifth case's COMPUTERNAME is skipped for HOSTNAME. File text
    // is trimmed, and blank or unusable file text gives the fallback.
    const Case cases[] = {
        {"DESK-1", "box", "filebox", "DESK-1 (launcher)"},
        {" spaced ", {}, {}, " spaced  (launcher)"},
        {"", "box", "filebox", "Linux PC (launcher)"},
        {{}, "box", "filebox", "box (launcher)"},
        {"\xFF\xFE", "box", {}, "box (launcher)"},
        {{}, {}, " \n name\t\n", "name (launcher)"},
        {{}, {}, "  \n", "Linux PC (launcher)"},
        {{}, {}, "bad\xFF", "Linux PC (launcher)"},
        {{}, {}, {}, "Linux PC (launcher)"},
    };
    for (const auto& c : cases) {
        ScopedVariable computer("COMPUTERNAME", c.computer);
        ScopedVariable host("HOSTNAME", c.host);
        // Removing the file each round makes a case without file_text really have no file.
        std::filesystem::remove(file);
        if (c.file_text) std::ofstream(file) << *c.file_text;
        EXPECT_EQ(make_device_name(file), c.expected) << c.computer.value_or("-") << "/" << c.host.value_or("-");
    }
}

class PasswordSignIn : public testing::StoreTest {
protected:
    // Fixing COMPUTERNAME for every test makes the sent device_name predictable: "DESK
    // (launcher)".
    PasswordSignIn() : computer_("COMPUTERNAME", "DESK") {}
    ScopedVariable computer_;
};

TEST_F(PasswordSignIn, SendsTrimmedLoginAndSignsIn)
{
    store.route("POST", "/auth/login", json_answer(200, R"({"token":"t1","user":{"name":"ann"},"extra":1})"));
    auto user = auth_login(app(), " \t ann@x.org \xE2\x80\x83", "  ");
    ASSERT_TRUE(user) << user.error().message;
    EXPECT_EQ(*user, json({{"name", "ann"}}));

    auto sent = store.requests_to("POST", "/auth/login");
    ASSERT_EQ(sent.size(), 1u);
    // The login loses its surrounding whitespace but the password "  " is sent unchanged; keys
    // come out in sorted order.
    EXPECT_EQ(sent[0].body, R"x({"device_name":"DESK (launcher)","login":"ann@x.org","password":"  "})x");
    EXPECT_EQ(stored_token(state()), "t1");
    // The token is also persisted and readable again through load_auth from the data folder.
    EXPECT_EQ(load_auth(state().data_dir)->token, "t1");
    auto changed = test_app.events.events_named("auth://changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload_text, R"({"user":{"name":"ann"}})");
}

TEST_F(PasswordSignIn, EmptyLoginOrPasswordSendsNothing)
{
    // A whitespace-only login counts as empty; every case fails with status 0 and sends nothing.
    for (auto [login, password] : {std::pair{"", "pw"}, std::pair{" \t", "pw"}, std::pair{"ann", ""}}) {
        auto result = auth_login(app(), login, password);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "missing");
        EXPECT_EQ(result.error().message, "Enter your username and password");
        EXPECT_EQ(result.error().status, 0);
    }
    EXPECT_TRUE(store.requests().empty());
}

TEST_F(PasswordSignIn, AnswersWithoutAUsableTokenStoreNothing)
{
    // Empty, non-string or missing tokens, and tokens holding control characters such as CR/LF,
    // NUL, tab or DEL, are all refused.
    for (std::string answer : {R"({"token":""})", R"({"token":5,"user":{}})", R"({"user":{}})", "[]", "",
                               R"({"token":"tok\r\nX-Injected: 1"})", R"({"token":"tok\u0000"})",
                               R"({"token":"tok\tab"})", R"({"token":"tok\u007f"})"}) {
        store.route("POST", "/auth/login", json_answer(200, answer));
        auto result = auth_login(app(), "ann", "pw");
        ASSERT_FALSE(result) << answer;
        EXPECT_EQ(result.error().code, "bad_response");
        EXPECT_EQ(result.error().message, "The server didn't return a token");
    }
    EXPECT_FALSE(stored_token(state()));
    EXPECT_TRUE(test_app.events.events().empty());

    // A 401 with invalid_credentials gets a fixed message and keeps its status.
    store.route("POST", "/auth/login", json_answer(401, R"({"error":"invalid_credentials"})"));
    auto refused = auth_login(app(), "ann", "pw");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Wrong username or password");
    EXPECT_EQ(refused.error().status, 401);
}

TEST_F(PasswordSignIn, TokenWithoutUserAndASecondSignInReplace)
{
    cache_put(state(), "library", json::array());
    store.route("POST", "/auth/login", json_answer(200, R"({"token":"t1"})"));
    // A token without user signs in with a null user, and a second sign-in replaces both token and
    // user. The cached library survives both.
    EXPECT_EQ(auth_login(app(), "ann", "pw"), json(nullptr));
    store.route("POST", "/auth/login", json_answer(200, R"({"token":"t2","user":[1]})"));
    EXPECT_EQ(auth_login(app(), "bob", "pw"), json::array({1}));

    EXPECT_EQ(stored_token(state()), "t2");
    EXPECT_EQ(stored_user(state()), json::array({1}));
    auto changed = test_app.events.events_named("auth://changed");
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].payload_text, R"({"user":null})");
    EXPECT_EQ(changed[1].payload_text, R"({"user":[1]})");
    EXPECT_TRUE(std::filesystem::exists(cache_path(state(), "library")));
}

TEST_F(PasswordSignIn, QueuedPlayTimeIsSentAfterSignIn)
{
    ASSERT_TRUE(add_pending_playtime(state(), "game-a", 42));
    store.route("POST", "/auth/login", json_answer(200, R"({"token":"t1"})"));
    store.route("POST", "/library/game-a/played", json_answer(204, ""));
    ASSERT_TRUE(auth_login(app(), "ann", "pw"));

    ASSERT_TRUE(test_app.events.wait_for("library://changed"));
    auto sent = store.requests_to("POST", "/library/game-a/played");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"seconds":42})");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer t1");
    EXPECT_FALSE(std::filesystem::exists(pending_playtime_path(state())));
}

TEST_F(PasswordSignIn, LogoutTellsTheStoreWhenSignedInAndAlwaysSignsOut)
{
    auth_logout(app());  // signed out: no request, still the event
    EXPECT_TRUE(store.requests().empty());
    EXPECT_EQ(test_app.events.events_named("auth://changed").size(), 1u);

    sign_in("tok");
    // Even a 500 from the logout endpoint still signs out locally.
    store.route("POST", "/auth/logout", json_answer(500, ""));
    auth_logout(app());
    auto sent = store.requests_to("POST", "/auth/logout");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
    EXPECT_FALSE(stored_token(state()));

    sign_in("tok");
    cache_put(state(), "library", json::array());
    // With the store unreachable, sign-out still clears the token and the cached library.
    state().api_env = testing::refused_base();
    auth_logout(app());
    EXPECT_FALSE(stored_token(state()));
    EXPECT_FALSE(std::filesystem::exists(cache_path(state(), "library")));
    // Three events, one per logout call, whether signed in or not.
    EXPECT_EQ(test_app.events.events_named("auth://changed").size(), 3u);
}

}  // namespace
}  // namespace tolvane
