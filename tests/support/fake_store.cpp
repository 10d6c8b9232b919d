#include "support/fake_store.h"

#include <algorithm>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

namespace tolvane::testing {

namespace {

std::string route_key(std::string_view method, std::string_view target)
{
    return std::string(method) + " " + std::string(target);
}

bool same_text_ignoring_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                                std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

struct FakeStore::Server {
    httplib::Server http;
};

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

std::string refused_base()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

FakeStore::FakeStore(std::chrono::seconds keep_alive) : server_(std::make_unique<Server>())
{
    auto& http = server_->http;
    // Kept-alive connections each hold a worker, and held requests hold theirs.
    http.new_task_queue = [] { return new httplib::ThreadPool(64); };
    http.set_keep_alive_timeout(keep_alive.count());
    http.set_keep_alive_max_count(1'000'000);
    // Without it small answers wait for the client's delayed acknowledgement.
    http.set_tcp_nodelay(true);
    auto handle = [this](const httplib::Request& raw, httplib::Response& response) {
        FakeRequest request{raw.method, raw.target, {}, raw.body, raw.remote_port};
        for (const auto& [key, value] : raw.headers) request.headers.emplace_back(key, value);
        FakeAnswer answer = answer_for(request);

        if (answer.head_delay.count() > 0) sleep_unless_stopped(answer.head_delay);
        response.status = answer.status;
        for (const auto& [key, value] : answer.headers) response.set_header(key, value);
        auto body = std::make_shared<std::string>(std::move(answer.body));
        switch (answer.delivery) {
        case Delivery::Whole:
            response.set_content(*body, answer.content_type);
            break;
        case Delivery::Chunked:
            response.set_chunked_content_provider(answer.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                std::size_t piece = std::min<std::size_t>(64 * 1024, body->size() - offset);
                return sink.write(body->data() + offset, piece);
            });
            break;
        case Delivery::StallBody:
        case Delivery::BreakBody: {
            bool stall = answer.delivery == Delivery::StallBody;
            response.set_content_provider(
                body->size(), answer.content_type,
                [this, body, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset == 0) return sink.write(body->data(), body->size() / 2);
                    if (stall) sleep_unless_stopped(std::chrono::minutes(5));
                    return false;
                });
            break;
        }
        }
    };
    http.Get(".*", handle);
    http.Post(".*", handle);
    http.Put(".*", handle);
    http.Delete(".*", handle);
    port_ = http.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake store: cannot bind a loopback port");
    thread_ = std::thread([this] { server_->http.listen_after_bind(); });
    // A stop before the loop runs would be lost and leave it accepting forever.
    while (!server_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeStore::~FakeStore()
{
    stop();
}

std::string FakeStore::base() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeStore::route(std::string method, std::string target, FakeAnswer answer)
{
    route(std::move(method), std::move(target), [answer](const FakeRequest&) { return answer; });
}

void FakeStore::route(std::string method, std::string target, FakeHandler handler)
{
    std::lock_guard lock(mutex_);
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
        requests_.push_back(request);
        auto found = routes_.find(key);
        if (found != routes_.end()) handler = found->second;
    }
    changed_.notify_all();
    wait_while_held(key);
    if (!handler) return FakeAnswer{404, {}, "text/plain"};
    return handler(request);
}

bool FakeStore::wait_while_held(const std::string& key)
{
    std::unique_lock lock(mutex_);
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
        if (stopping_) return;
        stopping_ = true;
    }
    changed_.notify_all();
    server_->http.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace tolvane::testing
