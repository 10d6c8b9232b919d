/*
 * Serves scripted answers over a LoopbackServer. The constructor sends every GET, POST, PUT and
 * DELETE target to reply_for, which asks answer_for for a FakeAnswer and maps its Delivery onto
 * the reply's body, length, stall and compression. answer_for records the request, finds its
 * handler by the exact "METHOD target" key and waits while that key is held. One mutex and
 * condition variable guard routes, holds, the request log and the stopping flag, and wake both
 * test threads and server workers.
 */
#include "support/fake_store.h"

#include <algorithm>

namespace tolvane::testing {

namespace {

std::string route_key(std::string_view method, std::string_view target)
{
    // Key for both routes_ and held_, such as "GET /v1/builds?page=2", so the query is part of the
    // match.
    return std::string(method) + " " + std::string(target);
}

bool same_text_ignoring_case(std::string_view a, std::string_view b)
{
    // Lengths must match too, and each pair of characters is compared after tolower.
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                                std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (same_text_ignoring_case(key, name)) return value;
    return std::nullopt;
}

FakeAnswer json_answer(int status, std::string body)
{
    FakeAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

FakeStore::FakeStore(std::chrono::seconds keep_alive)
    : server_(std::make_unique<LoopbackServer>(std::nullopt, keep_alive))
{
    for (const char* method : {"GET", "POST", "PUT", "DELETE"})
        server_->on(method, ".*", [this](const ReceivedRequest& received) { return reply_for(received); });
    // Kept so base() still answers after stop() has destroyed the server.
    port_ = server_->port();
}

FakeStore::~FakeStore()
{
    stop();
}

LoopbackReply FakeStore::reply_for(const ReceivedRequest& received)
{
    FakeRequest request{received.method, received.target, received.headers, received.body, received.remote_port};
    FakeAnswer answer = answer_for(request);
    // The delay starts after the request is recorded and its handler has run, and it ends early
    // once the store stops.
    if (answer.head_delay.count() > 0) sleep_unless_stopped(answer.head_delay);

    LoopbackReply reply{.status = answer.status, .content_type = answer.content_type, .headers = answer.headers};
    // Taken before the body is moved, for the halves below: a 10-byte body stalls or breaks after
    // 5 bytes.
    auto size = answer.body.size();
    switch (answer.delivery) {
    case Delivery::Whole:
    case Delivery::Chunked: {
        reply.chunked = answer.delivery == Delivery::Chunked;
        // Text answers are compressed when the client asks, as a store's server does.
        auto accepted = request.header("accept-encoding");
        bool text = answer.content_type.starts_with("text/") || answer.content_type.starts_with("application/json");
        // Only non-empty text or JSON bodies are compressed, and only when Accept-Encoding
        // mentions gzip. Stalled and broken bodies go out uncompressed.
        reply.gzip = text && !answer.body.empty() && accepted && accepted->find("gzip") != std::string::npos;
        reply.body = std::move(answer.body);
        break;
    }
    case Delivery::StallBody:
        reply.body = std::move(answer.body);
        reply.stall_after = size / 2;
        break;
    case Delivery::BreakBody:
        reply.body = answer.body.substr(0, size / 2);
        reply.declared_length = size;
        break;
    }
    return reply;
}

std::string FakeStore::base() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeStore::route(std::string method, std::string target, FakeAnswer answer)
{
    // The answer is copied into the handler, so every matching request gets the same answer.
    route(std::move(method), std::move(target), [answer](const FakeRequest&) { return answer; });
}

void FakeStore::route(std::string method, std::string target, FakeHandler handler)
{
    std::lock_guard lock(mutex_);
    // A later route for the same key replaces the earlier one.
    routes_[route_key(method, target)] = std::move(handler);
}

void FakeStore::hold(std::string method, std::string target)
{
    std::lock_guard lock(mutex_);
    held_[route_key(method, target)] = true;
}

void FakeStore::release(const std::string& method, const std::string& target)
{
    {
        std::lock_guard lock(mutex_);
        held_[route_key(method, target)] = false;
    }
    changed_.notify_all();
}

std::vector<FakeRequest> FakeStore::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<FakeRequest> FakeStore::requests_to(std::string_view method, std::string_view target) const
{
    std::lock_guard lock(mutex_);
    std::vector<FakeRequest> found;
    for (const auto& request : requests_)
        if (request.method == method && request.target == target) found.push_back(request);
    return found;
}

bool FakeStore::wait_for_requests(std::string_view method, std::string_view target, std::size_t count,
                                  std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // Counts every request recorded so far, including those from before the call. answer_for
    // notifies on each request, and the result is false only when the timeout passes first.
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::ranges::count_if(requests_, [&](const FakeRequest& request) {
                   return request.method == method && request.target == target;
               })) >= count;
    });
}

FakeAnswer FakeStore::answer_for(const FakeRequest& request)
{
    std::string key = route_key(request.method, request.target);
    FakeHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the lookup, so unrouted and held requests also show in requests().
        requests_.push_back(request);
        auto found = routes_.find(key);
        // The handler is copied out so it runs without the lock and may call the store's own
        // methods.
        if (found != routes_.end()) handler = found->second;
    }
    // Wakes wait_for_requests before a possible hold.
    changed_.notify_all();
    wait_while_held(key);
    if (!handler) return FakeAnswer{404, {}, "text/plain"};
    return handler(request);
}

bool FakeStore::wait_while_held(const std::string& key)
{
    std::unique_lock lock(mutex_);
    // operator[] treats an unknown key as not held, and a stopping store lets every held request
    // go.
    changed_.wait(lock, [&] { return stopping_ || !held_[key]; });
    return !stopping_;
}

void FakeStore::sleep_unless_stopped(std::chrono::milliseconds duration)
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, duration, [&] { return stopping_; });
}

void FakeStore::stop()
{
    {
        std::lock_guard lock(mutex_);
        // A second stop, such as the destructor's after an explicit call, does nothing.
        if (stopping_) return;
        stopping_ = true;
    }
    changed_.notify_all();
    // Held requests have let go above, so the server's workers can end.
    server_.reset();
}

}  // namespace tolvane::testing
