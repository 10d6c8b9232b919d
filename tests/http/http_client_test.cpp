/*
 * Tests the launcher's HTTP client against an in-process LoopbackServer on 127.0.0.1. Each test
 * registers handlers with server.on, sends through one of the two client configurations (api or
 * download), then checks both the client's result and what server.requests() recorded, in arrival
 * order. LoopbackReply fields such as stall_after, declared_length, piece_size, gzip and chunked
 * shape the server's side, and hold/release plus wait_for_held pause handlers so tests can time
 * stalls and check concurrency. The checks cover faithful requests and answers, content encoding,
 * time limits, body limits, redirects and where Authorization goes, connection pooling, TLS trust
 * and refusal of malformed headers or methods.
 */
#include "http/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/platform_profile.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackReply;
using testing::LoopbackServer;
using testing::ReceivedRequest;

// Fills the text with a repeating a-to-z cycle. For example, size 28 gives
// "abcdefghijklmnopqrstuvwxyzab". A slice taken at an offset that is not a multiple of 26, such as
// 1000 (1000 % 26 = 12), therefore differs from the file's start.
std::string pattern_text(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// A loopback port bound but not listening: connecting is refused, and no other process can
// take the port meanwhile.
class RefusingPort {
public:
    // sin_port stays 0 from value-initialisation, so bind takes any free port and getsockname
    // reads back which one. listen is never called, so a connect to this port is refused while the
    // socket holds it.
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot bind a loopback port");
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// The descriptors of this process connected to the loopback port.
std::vector<int> sockets_connected_to(int port)
{
    std::vector<int> found;
    // Non-socket descriptors, including the one this iterator opens, fail getpeername and are
    // skipped. The server's accepted sockets in this same process have the client's ephemeral port
    // as their peer, so only client-side connections to the server port are counted.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
            found.push_back(fd);
    }
    return found;
}

// Takes the config by value and returns the changed copy, so a factory result can be adjusted
// inline in a constructor call.
HttpClientConfig with_read_timeout(HttpClientConfig config, std::chrono::milliseconds timeout)
{
    config.read_timeout = timeout;
    return config;
}

// Members are built in declaration order, so the server exists before either client, and they are
// destroyed in reverse, so the clients go first.
class HttpClientTest : public ::testing::Test {
protected:
    LoopbackServer server;
    HttpClient api{api_client_config()};
    HttpClient download{download_client_config()};
};

TEST_F(HttpClientTest, SendsTheRequestAndGivesTheAnswerAsItCame)
{
    server.on("PUT", "/items/[0-9]+", [](const ReceivedRequest&) {
        return LoopbackReply{.status = 409, .body = "taken", .content_type = "text/plain",
                             .headers = {{"X-Request-Trace", "abc"}}};
    });
    // A 409 still comes back as a response rather than an error. Headers set as "X-Request-Trace"
    // are read back as "x-request-trace", so lookup ignores case, and content_length 5 is the
    // length of "taken".
    auto response = api.send({.method = "PUT",
                              .url = server.url("/items/7?force=1"),
                              .headers = {{"Content-Type", "application/json"}, {"X-Extra", "1"}},
                              .body = R"({"a":1})"});
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->head.status, 409);
    EXPECT_EQ(response->body, "taken");
    EXPECT_EQ(response->head.header("x-request-trace"), "abc");
    EXPECT_EQ(response->head.header("content-type"), "text/plain");
    EXPECT_EQ(response->head.content_length, 5u);
    EXPECT_EQ(response->head.effective_url, server.url("/items/7?force=1"));

    auto received = server.requests().at(0);
    EXPECT_EQ(received.method, "PUT");
    EXPECT_EQ(received.query, "force=1");
    EXPECT_EQ(received.body, R"({"a":1})");
    EXPECT_EQ(received.header("content-type"), "application/json");
    EXPECT_EQ(received.header("x-extra"), "1");
    // The client sent no Expect header with its body, so the request did not wait for a
    // 100-continue.
    EXPECT_FALSE(received.header("expect"));
}

TEST_F(HttpClientTest, BodilessPutAndDeleteAreAccepted)
{
    // Servers may refuse a PUT that declares no length; a DELETE needs none.
    server.on("PUT", "/library/a", [](const ReceivedRequest&) { return LoopbackReply{.status = 204}; });
    server.on("DELETE", "/library/a", [](const ReceivedRequest&) { return LoopbackReply{.status = 204}; });
    for (const char* method : {"PUT", "DELETE"}) {
        auto response = api.send({.method = method, .url = server.url("/library/a")});
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->head.status, 204) << method;
    }
    // Only the first request, the PUT, is checked: it declared an explicit zero length and no
    // content type.
    auto put = server.requests().at(0);
    EXPECT_EQ(put.header("content-length"), "0");
    EXPECT_FALSE(put.header("content-type"));
}

TEST_F(HttpClientTest, BothClientsIntroduceThemselvesAsTheLauncher)
{
    // The processor name comes from platform_profile, so the expected string follows the build's
    // platform.
    EXPECT_EQ(launcher_user_agent(),
              "Tolvane-Launcher/0.1.0 (linux; " + std::string(platform_profile::PROCESSOR_NAME) + ")");
    server.on("GET", "/", [](const ReceivedRequest&) { return LoopbackReply{}; });
    ASSERT_TRUE(api.send({.url = server.url("/")}));
    ASSERT_TRUE(download.send({.url = server.url("/")}));
    for (const auto& request : server.requests()) EXPECT_EQ(request.header("user-agent"), launcher_user_agent());
}

TEST(HttpClientConfig, TheTwoClientsHaveTheLaunchersSettings)
{
    auto api = api_client_config();
    EXPECT_EQ(api.connect_timeout, 10s);
    // No read timeout for API calls: only a request's total_timeout bounds a stalled answer.
    EXPECT_FALSE(api.read_timeout);
    EXPECT_EQ(api.pool_idle_timeout, 60s);
    EXPECT_EQ(api.encoding, ContentEncoding::Gzip);
    EXPECT_FALSE(api.receive_buffer_bytes);
    auto download = download_client_config();
    EXPECT_EQ(download.connect_timeout, 15s);
    EXPECT_EQ(download.read_timeout, 45s);
    EXPECT_EQ(download.encoding, ContentEncoding::Identity);
    // Builds are read from the connection 512 KiB at a time, not libcurl's 16 KiB.
    EXPECT_EQ(download.receive_buffer_bytes, 512u * 1024);
}

TEST_F(HttpClientTest, TheApiClientAsksForGzipAndDecodesIt)
{
    // 5000 spaces make the JSON highly compressible, so the gzip body on the wire is much shorter
    // than this text, and a client passing the compressed bytes through would fail the equality
    // below.
    auto json = R"({"games":[)" + std::string(5000, ' ') + "]}";
    server.on("GET", "/home", [&](const ReceivedRequest&) { return LoopbackReply{.body = json, .gzip = true}; });
    auto response = api.send({.url = server.url("/home")});
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(server.requests().at(0).header("accept-encoding"), "gzip");
    EXPECT_EQ(response->body, json);
    // The declared length is the compressed one, not what the caller receives.
    EXPECT_FALSE(response->head.content_length);
}

TEST_F(HttpClientTest, TheDownloadClientAsksForIdentityAndKeepsTheBytesAsSent)
{
    // The server gzips even though the client asks for identity. The test relies on
    // testing::gzip_bytes producing the same bytes as the server for the same input.
    auto compressed = testing::gzip_bytes(pattern_text(4000));
    server.on("GET", "/build", [](const ReceivedRequest&) {
        return LoopbackReply{.body = pattern_text(4000), .content_type = "application/octet-stream", .gzip = true};
    });
    auto response = download.send({.url = server.url("/build")});
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(server.requests().at(0).header("accept-encoding"), "identity");
    EXPECT_EQ(response->body, compressed);
    EXPECT_EQ(response->head.content_length, compressed.size());
}

TEST_F(HttpClientTest, ARefusedConnectionIsAConnectFailure)
{
    RefusingPort refusing;
    // The 10 s total limit is only a backstop; a refusal should come back at once and must not be
    // marked as timed out.
    auto response = api.send({.url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/", .total_timeout = 10s});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpFailure::Connect);
    EXPECT_FALSE(response.error().text.empty());
    EXPECT_FALSE(response.error().timed_out);
}

// Where each time limit runs out, and what the caller is told.
struct TimeLimitCase {
    const char* name;
    std::optional<std::chrono::milliseconds> read_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
    bool answer_head;  // the server sends the head and a few bytes, then stalls
    HttpFailure expected;
};

void PrintTo(const TimeLimitCase& limits, std::ostream* out)
{
    *out << limits.name;
}

class HttpClientTimeLimits : public ::testing::TestWithParam<TimeLimitCase> {};

TEST_P(HttpClientTimeLimits, EndTheWaitWithTheRightFailure)
{
    const auto& limits = GetParam();
    LoopbackServer server;
    server.on("GET", "/slow", [&](const ReceivedRequest&) {
        // Without answer_head, the handler holds before returning, so no head is sent. Otherwise
        // the head and 10 of the 100 body bytes go out before the body stalls.
        if (!limits.answer_head) server.hold();
        return LoopbackReply{.body = pattern_text(100), .stall_after = 10};
    });
    auto config = api_client_config();
    config.read_timeout = limits.read_timeout;
    HttpClient client(config);
    auto started = std::chrono::steady_clock::now();
    // A backstop, so a read time-out that never fires fails the test instead of hanging it.
    auto response = client.send({.url = server.url("/slow"), .total_timeout = limits.total_timeout.value_or(10s)});
    auto took = std::chrono::steady_clock::now() - started;
    // Lets a held handler or stalled body finish before the local server is destroyed at the end
    // of the scope.
    server.release();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, limits.expected) << response.error().text;
    EXPECT_TRUE(response.error().timed_out);
    // Under 5 s shows the configured 500 ms to 1000 ms limit ended the wait, not the 10 s
    // backstop.
    EXPECT_LT(took, 5s);
}

INSTANTIATE_TEST_SUITE_P(
    HttpClient, HttpClientTimeLimits,
    ::testing::Values(TimeLimitCase{"NoHeadWithinTheReadTimeout", 1000ms, std::nullopt, false, HttpFailure::Timeout},
                      TimeLimitCase{"NoHeadWithinTheTotalLimit", std::nullopt, 500ms, false, HttpFailure::Timeout},
                      TimeLimitCase{"BodyStalledAfterTheHead", 1000ms, std::nullopt, true, HttpFailure::Interrupted},
                      TimeLimitCase{"TotalLimitDuringTheBody", std::nullopt, 800ms, true, HttpFailure::Interrupted}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, ASlowButSteadyBodyOutlivesTheReadTimeout)
{
    // Seven pieces 300 ms apart: about 2 s in all, never 1 s without data.
    server.on("GET", "/steady", [](const ReceivedRequest&) {
        return LoopbackReply{.body = pattern_text(70), .piece_size = 10, .piece_interval = 300ms};
    });
    // A 1000 ms read limit against 300 ms gaps between pieces: the limit counts silence, not total
    // duration.
    HttpClient client(with_read_timeout(download_client_config(), 1000ms));
    auto response = client.send({.url = server.url("/steady")});
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, pattern_text(70));
}

TEST_F(HttpClientTest, ABodyShorterThanDeclaredIsInterrupted)
{
    server.on("GET", "/short", [](const ReceivedRequest&) {
        // Only 100 of the 1000 declared bytes are sent, and the transfer is reported as
        // Interrupted without the timed-out flag.
        return LoopbackReply{.body = pattern_text(100), .declared_length = 1000};
    });
    auto response = download.send({.url = server.url("/short")});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpFailure::Interrupted);
    EXPECT_FALSE(response.error().timed_out);
}

TEST_F(HttpClientTest, BytesBeyondTheDeclaredLengthDoNotSpoilTheNextAnswer)
{
    server.on("GET", "/long", [](const ReceivedRequest&) {
        // The body looks like a whole second response. With a declared length of 5 the client must
        // keep only "HTTP/" and discard the rest, rather than read it as the answer to the next
        // request on the pooled connection.
        return LoopbackReply{.body = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfake", .declared_length = 5};
    });
    server.on("GET", "/next", [](const ReceivedRequest&) { return LoopbackReply{.body = "real"}; });
    auto first = api.send({.url = server.url("/long")});
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->body, "HTTP/");
    auto next = api.send({.url = server.url("/next"), .total_timeout = 5s});
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(next->body, "real");
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken)
{
    server.on("GET", "/to-file", [](const ReceivedRequest&) {
        return LoopbackReply{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}};
    });
    // The ftp URL targets the server's real port and the redirect leads to a file: URL, so each
    // scheme is refused before or after reaching the server, and every refusal is reported as
    // Other.
    for (const auto& url : {std::string("file:///etc/passwd"), "ftp://127.0.0.1:" + std::to_string(server.port()) + "/",
                            std::string("gopher://127.0.0.1/"), server.url("/to-file")}) {
        SCOPED_TRACE(url);
        auto response = api.send({.url = url});
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, HttpFailure::Other);
    }
    // Only the redirect itself reached the server; the ftp attempt was never made.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, FollowsUpToTenRedirects)
{
    server.on("GET", "/hop/([0-9]+)", [](const ReceivedRequest& request) {
        // substr(5) skips "/hop/", so "/hop/10" gives 10 and redirects to "/hop/9", down to
        // "/hop/0". That chain takes exactly ten redirects, while starting from 11 needs eleven.
        int left = std::stoi(request.path.substr(5));
        if (left == 0) return LoopbackReply{.body = "arrived"};
        return LoopbackReply{.status = 302, .headers = {{"Location", "/hop/" + std::to_string(left - 1)}}};
    });
    server.on("GET", "/unchanged", [](const ReceivedRequest&) { return LoopbackReply{.status = 304}; });
    auto ten = api.send({.url = server.url("/hop/10")});
    ASSERT_TRUE(ten) << ten.error().text;
    EXPECT_EQ(ten->head.status, 200);
    EXPECT_EQ(ten->body, "arrived");
    EXPECT_EQ(ten->head.effective_url, server.url("/hop/0"));

    auto eleven = api.send({.url = server.url("/hop/11")});
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind, HttpFailure::Other);

    // An answer in the redirect range that names no location is the answer.
    auto unchanged = api.send({.url = server.url("/unchanged")});
    ASSERT_TRUE(unchanged) << unchanged.error().text;
    EXPECT_EQ(unchanged->head.status, 304);
}

TEST_F(HttpClientTest, AuthorizationStaysWithTheHostItWasMeantFor)
{
    server.on("GET", "/same", [](const ReceivedRequest&) {
        return LoopbackReply{.status = 301, .headers = {{"Location", "/landing"}}};
    });
    server.on("GET", "/elsewhere", [this](const ReceivedRequest&) {
        // Captures this to reach the fixture's server, so the Location can name localhost with the
        // same port.
        return LoopbackReply{.status = 307, .headers = {{"Location", server.localhost_url("/landing")}}};
    });
    server.on("GET", "/landing", [](const ReceivedRequest&) { return LoopbackReply{.body = "here"}; });

    for (const auto* path : {"/same", "/elsewhere"}) {
        auto response = download.send({.url = server.url(path), .headers = {{"Authorization", "Bearer secret"}}});
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->body, "here");
    }
    // The order is /same, its /landing, /elsewhere, then its /landing. Index 1 followed a redirect
    // on the same host, while index 3 went to a different host name on the same machine and port.
    // The header is dropped by host name, not by address.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].header("authorization"), "Bearer secret");  // 127.0.0.1 to 127.0.0.1
    EXPECT_EQ(requests[3].header("host"), "localhost:" + std::to_string(server.port()));
    EXPECT_FALSE(requests[3].header("authorization"));  // 127.0.0.1 to localhost
}

// The body limit, by the declared length and by what actually arrives.
struct BodyLimitCase {
    const char* name;
    LoopbackReply reply;
    bool fits;
};

void PrintTo(const BodyLimitCase& limit, std::ostream* out)
{
    *out << limit.name;
}

class HttpClientBodyLimit : public ::testing::TestWithParam<BodyLimitCase> {};

constexpr std::uint64_t LIMIT = 1000;

TEST_P(HttpClientBodyLimit, RefusesBodiesLargerThanTheLimit)
{
    LoopbackServer server;
    server.on("GET", "/image", [&](const ReceivedRequest&) { return GetParam().reply; });
    HttpClient client(api_client_config());
    std::size_t chunks = 0;
    // No head handler is given. The chunk handler always returns true, so any failure comes from
    // the limit, not from the handler.
    auto head = client.stream({.url = server.url("/image"), .total_timeout = 5s, .max_body_bytes = LIMIT}, {},
                              [&](std::string_view) { return ++chunks > 0; });
    if (GetParam().fits) {
        EXPECT_TRUE(head) << head.error().text;
        return;
    }
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, HttpFailure::TooLarge);
}

// The limit applies to the decoded bytes. 1000 bytes that gzip smaller still fit, while 100000 'x'
// compress to little on the wire yet decode far past 1000. The chunked case has no declared
// length, so it can only be caught by counting as the bytes arrive.
INSTANTIATE_TEST_SUITE_P(
    HttpClient, HttpClientBodyLimit,
    ::testing::Values(
        BodyLimitCase{"DeclaredExactlyTheLimit", {.body = pattern_text(LIMIT)}, true},
        // Only the head arrives before the server stalls: the declared length alone decides.
        BodyLimitCase{"DeclaredOneByteMore", {.body = pattern_text(LIMIT + 1), .stall_after = 0}, false},
        BodyLimitCase{"UndeclaredOneByteMore", {.body = pattern_text(LIMIT + 1), .chunked = true}, false},
        BodyLimitCase{"GzipDecodingToTheLimit", {.body = pattern_text(LIMIT), .gzip = true}, true},
        BodyLimitCase{"GzipDecodingBeyondTheLimit", {.body = std::string(100 * LIMIT, 'x'), .gzip = true}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, StreamsARangeAndStopsWhenTheHandlerSaysSo)
{
    auto file = pattern_text(300'000);
    server.on("GET", "/build.zip", [&](const ReceivedRequest& request) {
        auto range = request.header("range");
        if (!range) return LoopbackReply{.body = file, .content_type = "application/zip"};
        // substr(6) skips "bytes=", so "bytes=1000-" gives 1000 and the reply carries the file
        // from that byte on: 300000 - 1000 = 299000 bytes, which is the content_length checked
        // below.
        auto from = std::stoul(range->substr(6));
        return LoopbackReply{.status = 206, .body = file.substr(from), .content_type = "application/zip"};
    });

    std::optional<HttpResponseHead> seen;
    std::string received;
    auto head = download.stream(
        {.url = server.url("/build.zip"), .headers = {{"Range", "bytes=1000-"}}},
        [&](const HttpResponseHead& head) {
            seen = head;
            return true;
        },
        [&](std::string_view chunk) {
            received += chunk;
            return true;
        });
    ASSERT_TRUE(head) << head.error().text;
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->status, 206);
    EXPECT_EQ(seen->content_length, file.size() - 1000);
    EXPECT_EQ(received, file.substr(1000));
    EXPECT_EQ(server.requests().at(0).header("range"), "bytes=1000-");

    std::size_t pieces = 0;
    // Returning false from the first chunk ends the stream as Aborted, with exactly one chunk
    // delivered.
    auto stopped = download.stream({.url = server.url("/build.zip")}, {}, [&](std::string_view) {
        ++pieces;
        return false;
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, HttpFailure::Aborted);
    EXPECT_EQ(pieces, 1u);

    pieces = 0;
    // Refusing the head aborts before any body chunk reaches the handler.
    auto refused = download.stream(
        {.url = server.url("/build.zip")}, [](const HttpResponseHead&) { return false; },
        [&](std::string_view) { return ++pieces > 0; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpFailure::Aborted);
    EXPECT_EQ(pieces, 0u);
}

TEST_F(HttpClientTest, AnExceptionInAHandlerReachesTheCaller)
{
    server.on("GET", "/", [](const ReceivedRequest&) { return LoopbackReply{.body = "x"}; });
    // The exception escapes stream itself, and the send afterwards shows the client is still
    // usable.
    EXPECT_THROW((void)download.stream({.url = server.url("/")}, {},
                                       [](std::string_view) -> bool { throw std::runtime_error("disk full"); }),
                 std::runtime_error);
    EXPECT_TRUE(download.send({.url = server.url("/")}));
}

TEST_F(HttpClientTest, SequentialRequestsShareOneConnection)
{
    server.on("GET", "/n", [](const ReceivedRequest&) { return LoopbackReply{.body = "1"}; });
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(api.send({.url = server.url("/n")}));
    auto requests = server.requests();
    // Four sequential calls from the same client all came from one client port, so the pooled
    // connection was reused.
    for (const auto& request : requests) EXPECT_EQ(request.remote_port, requests.front().remote_port);
}

TEST_F(HttpClientTest, IdleConnectionsCloseAfterThePoolIdleTime)
{
    server.on("GET", "/n", [](const ReceivedRequest&) { return LoopbackReply{.body = "1"}; });
    auto config = api_client_config();
    // 200 ms idle time. The loop below allows up to 60 s for the close on a slow machine.
    config.pool_idle_timeout = 200ms;
    HttpClient client(config);
    ASSERT_TRUE(client.send({.url = server.url("/n")}));
    ASSERT_EQ(sockets_connected_to(server.port()).size(), 1u);
    // Closed by the pool's own timer, however late a busy machine runs it.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!sockets_connected_to(server.port()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(sockets_connected_to(server.port()).empty());
    ASSERT_TRUE(client.send({.url = server.url("/n")}));
    auto requests = server.requests();
    // A different client port after the close shows the second request opened a new connection.
    EXPECT_NE(requests[0].remote_port, requests[1].remote_port);
}

TEST_F(HttpClientTest, ConnectionsAreClosedOnExec)
{
    server.on("GET", "/n", [](const ReceivedRequest&) { return LoopbackReply{.body = "1"}; });
    ASSERT_TRUE(api.send({.url = server.url("/n")}));
    auto sockets = sockets_connected_to(server.port());
    ASSERT_FALSE(sockets.empty());
    // Each client socket must carry FD_CLOEXEC, so a process the launcher starts does not inherit
    // it.
    for (int fd : sockets) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
}

TEST_F(HttpClientTest, ServesManyThreadsAtOnce)
{
    // Every handler holds until release, so wait_for_held(4) can only succeed if all four requests
    // are in progress together.
    server.on("GET", "/held", [this](const ReceivedRequest&) {
        server.hold();
        return LoopbackReply{.body = "done"};
    });
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [&] {
            auto response = api.send({.url = server.url("/held")});
            return response && response->body == "done";
        }));
    // All four are in flight together, not one after another.
    ASSERT_TRUE(server.wait_for_held(4));
    server.release();
    for (auto& call : calls) EXPECT_TRUE(call.get());
}

TEST(HttpClientTls, TrustsOnlyVerifiedPeersForTheirOwnName)
{
    testing::TempDir folder;
    auto tls = testing::make_loopback_certificate(folder.path());
    LoopbackServer server(tls);
    server.on("GET", "/", [](const ReceivedRequest&) { return LoopbackReply{.body = "secure"}; });

    HttpClient system_trust(api_client_config());
    // The certificate is made for this test, so the default trust store rejects it as a Connect
    // failure.
    auto unknown = system_trust.send({.url = server.url("/")});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, HttpFailure::Connect);

    ::setenv("SSL_CERT_FILE", tls.certificate.c_str(), 1);
    // SSL_CERT_FILE is unset again before any send, so this test expects the client to read its
    // trust store when it is constructed.
    HttpClient trusting(api_client_config());
    ::unsetenv("SSL_CERT_FILE");
    auto known = trusting.send({.url = server.url("/")});
    ASSERT_TRUE(known) << known.error().text;
    EXPECT_EQ(known->body, "secure");
    // The certificate names 127.0.0.1, not localhost.
    auto other_name = trusting.send({.url = server.localhost_url("/")});
    ASSERT_FALSE(other_name);
    EXPECT_EQ(other_name.error().kind, HttpFailure::Connect) << other_name.error().text;
}

TEST_F(HttpClientTest, RefusesHeadersThatWouldSplitTheRequest)
{
    server.on("GET", "/", [](const ReceivedRequest&) { return LoopbackReply{}; });
    // A CR/LF inside a value, a space inside a name and a NUL byte inside a value are each refused
    // as Other.
    for (const auto& headers : {HttpHeaders{{"Authorization", "Bearer x\r\nX-Injected: 1"}},
                                HttpHeaders{{"Bad Name", "1"}}, HttpHeaders{{"X-Nul", std::string("a\0b", 3)}}}) {
        auto response = api.send({.url = server.url("/"), .headers = headers});
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, HttpFailure::Other);
    }
    // A method carrying CR/LF is refused too, and the empty request list shows no attempt reached
    // the server.
    auto method = api.send({.method = "GET / HTTP/1.1\r\n", .url = server.url("/")});
    ASSERT_FALSE(method);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tolvane
