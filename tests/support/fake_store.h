#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "state/settings_store.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace tolvane::testing {

// One request as the fake store received it.
struct FakeRequest {
    std::string method;
    std::string target;  // path and query exactly as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remote_port = 0;

    // The header's value (name compared without case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// How the body of an answer goes out.
enum class Delivery {
    Whole,       // with Content-Length (JSON and text are gzip-compressed when asked)
    Chunked,     // chunked, no declared length
    StallBody,   // declares the whole length, sends half, then stalls until the store stops
    BreakBody,   // declares the whole length, sends half, then drops the connection
};

struct FakeAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    Delivery delivery = Delivery::Whole;
    // Waits this long before answering at all (cut short when the store stops).
    std::chrono::milliseconds head_delay{0};
};

using FakeHandler = std::function<FakeAnswer(const FakeRequest&)>;

// A store on the loopback server: routes match method and exact target; anything else
// answers 404 with an empty body. Every request is recorded.
class FakeStore {
public:
    // An idle kept-alive connection is closed after `keep_alive`; a stopping store closes its
    // connections at once.
    explicit FakeStore(std::chrono::seconds keep_alive = std::chrono::seconds(30));
    ~FakeStore();
    FakeStore(const FakeStore&) = delete;
    FakeStore& operator=(const FakeStore&) = delete;

    // "http://127.0.0.1:<port>": tests use it as the API base, so targets are API paths.
    std::string base() const;
    std::string url(std::string_view target) const { return base() + std::string(target); }

    void route(std::string method, std::string target, FakeAnswer answer);
    void route(std::string method, std::string target, FakeHandler handler);

    // Requests to this route wait inside the store until release() (or the store stops).
    void hold(std::string method, std::string target);
    void release(const std::string& method, const std::string& target);

    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> requests_to(std::string_view method, std::string_view target) const;
    // Waits until at least `count` requests reached the route; gives whether they did.
    bool wait_for_requests(std::string_view method, std::string_view target, std::size_t count = 1,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // Waits until `count` answers of Delivery::StallBody have sent their first half.
    bool wait_for_stalled(std::size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const
    {
        return server_->wait_for_held(count, timeout);
    }

    void stop();

private:
    LoopbackReply reply_for(const ReceivedRequest& received);
    FakeAnswer answer_for(const FakeRequest& request);
    bool wait_while_held(const std::string& key);
    void sleep_unless_stopped(std::chrono::milliseconds duration);

    std::unique_ptr<LoopbackServer> server_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, FakeHandler> routes_;
    std::map<std::string, bool> held_;
    std::vector<FakeRequest> requests_;
    bool stopping_ = false;
};

// A JSON answer with the given status.
FakeAnswer json_answer(int status, std::string body);

// A test with an application over a temporary folder whose API base is a fresh fake store.
// The store stops first, so held requests end before the runtime drains its tasks.
class StoreTest : public ::testing::Test {
protected:
    StoreTest() { test_app.state().api_env = store.base(); }

    AppState& state() { return test_app.state(); }
    const AppHandle& app() const { return test_app.app; }
    void sign_in(const std::string& token, nlohmann::json user = nlohmann::json::object())
    {
        set_auth(state(), Auth{token, std::move(user)});
    }

    TempDir dir;
    TestApp test_app{dir.path()};
    FakeStore store;
};

}  // namespace tolvane::testing
