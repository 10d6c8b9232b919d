// tolvane-sample-store --fixtures DIR [--log FILE]
//
// The sample store over real HTTP on 127.0.0.1, for end-to-end and fault tests: API requests are
// answered by the launcher's own offline router, so the answers match offline mode, except that
// every "fixture://X" becomes BASE/files/X, and GET/HEAD BASE/files/X serves the file with Range
// support. Prints BASE on the first line of stdout. Each request becomes one JSON line in the
// log: {"method","target","range","status","sent","authorization"}, where "sent" is the length of
// the body the answer carries (a client that hangs up early receives fewer).
//
// Test control on the same port:
//   PUT /_control/fault    {"match":TEXT,"mode":MODE[,"location":URL]}  for /files/ targets containing TEXT;
//                          MODE: none, ignore_range, wrong_content_range, short_body, long_body,
//                          stall_body (until the next control call), range_416, redirect (302 to location)
//   PUT /_control/throttle {"bytes_per_second":N[,"hold":true]}  (0: unlimited); with hold, the
//                          bodies sent at this rate (under 20: one byte every 1/N s) keep it until
//                          the next throttle call, which lets the rest of them go at once
// Stops on SIGTERM or SIGINT.

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/fixture_router.h"
#include "runtime/clock.h"
#include "state/app_state.h"
#include "support/loopback_server.h"

namespace tolvane::testing {
namespace {

constexpr std::string_view FIXTURE_PREFIX = "fixture://";
constexpr std::string_view FILES_PREFIX = "/files/";

struct FaultRule {
    std::string match;
    std::string mode;
    std::string location;
};

const std::vector<std::string> FAULT_MODES = {"none",       "ignore_range", "wrong_content_range", "short_body",
                                              "long_body",  "stall_body",   "range_416",           "redirect"};

// Rewrites fixture links so a client fetches them from this server.
void rewrite_fixture_links(nlohmann::json& value, const std::string& files_base)
{
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.starts_with(FIXTURE_PREFIX)) value = files_base + text.substr(FIXTURE_PREFIX.size());
    } else if (value.is_structured()) {
        for (auto& item : value) rewrite_fixture_links(item, files_base);
    }
}

class SampleStoreServer {
public:
    SampleStoreServer(std::filesystem::path fixtures, std::optional<std::filesystem::path> log_path)
        : fixtures_(std::move(fixtures))
    {
        if (log_path) log_.open(*log_path, std::ios::app);
        server_.on("PUT", "/_control/fault", [this](const ReceivedRequest& request) { return set_fault(request); });
        server_.on("PUT", "/_control/throttle",
                   [this](const ReceivedRequest& request) { return set_throttle(request); });
        server_.on("GET", "/files/.*", [this](const ReceivedRequest& request) {
            return logged(request, serve_file(request));
        });
        for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
            server_.on(method, "/.*", [this](const ReceivedRequest& request) {
                return logged(request, answer_api(request));
            });
        }
    }

    std::string base() const { return server_.url(); }

private:
    LoopbackReply set_fault(const ReceivedRequest& request)
    {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.value("match", nlohmann::json()).is_string() ||
            !body.value("mode", nlohmann::json()).is_string() ||
            std::ranges::find(FAULT_MODES, body["mode"].get<std::string>()) == FAULT_MODES.end())
            return LoopbackReply{.status = 400, .body = R"({"error":"bad fault"})"};
        {
            std::lock_guard lock(mutex_);
            std::erase_if(faults_, [&](const FaultRule& rule) { return rule.match == body["match"]; });
            if (body["mode"] != "none")
                faults_.push_back(FaultRule{body["match"], body["mode"], body.value("location", "")});
        }
        server_.release();  // any stalled body goes on
        return LoopbackReply{.status = 204};
    }

    LoopbackReply set_throttle(const ReceivedRequest& request)
    {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.value("bytes_per_second", nlohmann::json()).is_number_unsigned())
            return LoopbackReply{.status = 400, .body = R"({"error":"bad throttle"})"};
        std::lock_guard lock(mutex_);
        bytes_per_second_ = body["bytes_per_second"].get<std::size_t>();
        hold_ = body.value("hold", false);
        ++throttle_generation_;
        return LoopbackReply{.status = 204};
    }

    std::optional<FaultRule> fault_for(const std::string& target)
    {
        std::lock_guard lock(mutex_);
        for (auto rule = faults_.rbegin(); rule != faults_.rend(); ++rule)
            if (target.find(rule->match) != std::string::npos) return *rule;
        return std::nullopt;
    }

    LoopbackReply serve_file(const ReceivedRequest& request)
    {
        auto relative = request.path.substr(FILES_PREFIX.size());
        auto path = std::filesystem::path(relative).lexically_normal();
        if (relative.empty() || path.is_absolute() || path.begin()->string() == "..")
            return LoopbackReply{.status = 404, .content_type = "text/plain"};
        // Opened afresh for each request (tests rewrite builds between cases) and sent in blocks
        // as it goes, so a large game costs neither memory nor a wait before its first byte.
        auto file = BodyFile::open(fixtures_ / path);
        if (!file) return LoopbackReply{.status = 404, .content_type = "text/plain"};

        auto fault = fault_for(request.target);
        std::string mode = fault ? fault->mode : "none";
        if (mode == "redirect")
            return LoopbackReply{.status = 302, .content_type = "text/plain", .headers = {{"Location", fault->location}}};
        auto whole = std::to_string(file->size());
        bool ranged = request.header("range").has_value();
        if (mode == "range_416" && ranged)
            return LoopbackReply{.status = 416, .content_type = "text/plain", .headers = {{"Content-Range", "bytes */" + whole}}};
        if (mode == "long_body") {
            std::string bytes(file->size(), '\0');
            bytes.resize(file->read_at(0, bytes.data(), bytes.size()));
            return LoopbackReply{.status = 200, .body = bytes + std::string(4096, 'x'),
                                 .content_type = "application/octet-stream"};
        }

        LoopbackReply reply{.status = 200, .content_type = "application/octet-stream"};
        std::uint64_t offset = 0;
        if (mode != "ignore_range") {
            if (auto start = range_start(request)) {
                if (*start >= file->size())
                    return LoopbackReply{.status = 416, .content_type = "text/plain",
                                         .headers = {{"Content-Range", "bytes */" + whole}}};
                offset = *start;
                std::uint64_t claimed = mode != "wrong_content_range" ? offset : offset == 0 ? 1 : 0;
                reply.status = 206;
                reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(claimed) + "-" +
                                                                std::to_string(file->size() - 1) + "/" + whole);
            }
        }
        reply.file_body = file;
        reply.file_body_offset = offset;
        auto remaining = file->size() - offset;
        if (mode == "short_body") {
            reply.declared_length = remaining;
            reply.file_body_end = offset + remaining / 2;
        } else if (mode == "stall_body") {
            reply.stall_after = remaining / 2;
        }
        std::lock_guard lock(mutex_);
        if (bytes_per_second_ > 0 && hold_) {
            // A download that lasts as long as the test needs, and never goes quiet long enough to time out
            // (a file of some hundred bytes at a few a second).
            auto rate = bytes_per_second_;
            auto generation = throttle_generation_;
            reply.pacing = [this, rate, generation] {
                using Pace = std::pair<std::size_t, std::chrono::milliseconds>;
                std::lock_guard lock(mutex_);
                if (throttle_generation_ != generation) return Pace(0, 0);
                if (rate < 20) return Pace(1, 1000 / rate);
                return Pace(rate / 20, 50);
            };
        } else if (bytes_per_second_ > 0) {
            reply.piece_size = std::max<std::size_t>(1, bytes_per_second_ / 20);
            reply.piece_interval = std::chrono::milliseconds(50);
        }
        return reply;
    }

    LoopbackReply answer_api(const ReceivedRequest& request)
    {
        std::optional<nlohmann::json> body;
        if (!request.body.empty()) {
            auto parsed = nlohmann::json::parse(request.body, nullptr, false);
            if (parsed.is_discarded()) return LoopbackReply{.status = 400, .body = R"({"error":"bad json"})"};
            body = std::move(parsed);
        }
        bool token_held = request.header("authorization").has_value();
        auto answer = handle_fixture_request(state_, clock_, fixtures_, request.method, request.target, body, token_held);
        if (!answer) return LoopbackReply{.status = 400, .body = nlohmann::json{{"error", answer.error().message}}.dump()};
        rewrite_fixture_links(answer->body, server_.url(FILES_PREFIX));
        LoopbackReply reply{.status = answer->status};
        if (!answer->body.is_null()) reply.body = answer->body.dump();
        return reply;
    }

    LoopbackReply logged(const ReceivedRequest& request, LoopbackReply reply)
    {
        std::uint64_t sent = reply.body_length();
        if (reply.stall_after) sent = std::min<std::uint64_t>(sent, *reply.stall_after);
        nlohmann::json line{{"method", request.method},
                            {"target", request.target},
                            {"range", request.header("range") ? nlohmann::json(*request.header("range")) : nullptr},
                            {"status", reply.status},
                            {"sent", sent},
                            {"authorization", request.header("authorization").has_value()}};
        std::lock_guard lock(mutex_);
        if (log_.is_open()) log_ << line.dump() << '\n' << std::flush;
        return reply;
    }

    std::filesystem::path fixtures_;
    AppState state_;
    SystemClock clock_;
    std::ofstream log_;
    std::mutex mutex_;
    std::vector<FaultRule> faults_;
    std::size_t bytes_per_second_ = 0;
    bool hold_ = false;
    std::uint64_t throttle_generation_ = 0;
    LoopbackServer server_;
};

int run(int argc, char** argv)
{
    std::optional<std::filesystem::path> fixtures;
    std::optional<std::filesystem::path> log_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--fixtures") fixtures = argv[i + 1];
        else if (flag == "--log") log_path = argv[i + 1];
        else fixtures.reset(), i = argc;
    }
    if (!fixtures || argc % 2 == 0) {
        std::cerr << "usage: tolvane-sample-store --fixtures DIR [--log FILE]\n";
        return 2;
    }
    // Offline mode's simulated latency does not belong on a real socket.
    if (!std::getenv("TOLVANE_FIXTURES_LATENCY_MS")) ::setenv("TOLVANE_FIXTURES_LATENCY_MS", "0", 1);

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the server's threads start

    SampleStoreServer server(*fixtures, log_path);
    std::cout << server.base() << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}

}  // namespace
}  // namespace tolvane::testing

int main(int argc, char** argv) { return tolvane::testing::run(argc, argv); }
