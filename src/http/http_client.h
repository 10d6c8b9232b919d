#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

enum class ContentEncoding { Gzip, Identity };

// The settings one client is built with.
struct HttpClientConfig {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{10'000};
    // Limits each wait for the head and for every further piece of the body; none: no limit.
    std::optional<std::chrono::milliseconds> read_timeout;
    std::chrono::milliseconds pool_idle_timeout{60'000};
    // Gzip: asks for "gzip" and decodes it. Identity: sends "Accept-Encoding: identity".
    ContentEncoding encoding = ContentEncoding::Gzip;
    // The most bytes one read from the connection takes, and so the largest body piece handed
    // over; none: libcurl's default (16 KiB).
    std::optional<std::size_t> receive_buffer_bytes;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::optional<std::string> body;
    // Covers the whole exchange, body included; none: no total limit.
    std::optional<std::chrono::milliseconds> total_timeout;
    // A body (after decoding) longer than this fails with HttpFailure::TooLarge.
    std::optional<std::uint64_t> max_body_bytes;
    // Asked about once a second while the transfer runs, data or not; false stops it (Aborted),
    // so a caller can end a stalled transfer without waiting for the read limit.
    std::function<bool()> keep_going;
};

struct HttpResponseHead {
    std::uint16_t status = 0;
    HttpHeaders headers;                      // names lower-cased
    // The declared length of the body as delivered: none when undeclared or when the client
    // decodes the body (the declared length is then the encoded one).
    std::optional<std::uint64_t> content_length;
    std::string effective_url;

    std::optional<std::string> header(std::string_view lower_case_name) const;
};

struct HttpResponse {
    HttpResponseHead head;
    std::string body;
};

enum class HttpFailure {
    Connect,      // no connection could be made (refused, DNS, TLS)
    Timeout,      // no answer head within the time limits
    Interrupted,  // the body broke off or stalled after the head arrived
    TooLarge,     // the body exceeded max_body_bytes
    Aborted,      // the caller's head or chunk handler asked to stop
    Other,        // a refused request (scheme, URL, header), too many redirects, a connection lost before the head
};

struct HttpError {
    HttpFailure kind = HttpFailure::Other;
    std::string text;  // libcurl's description
    // A time limit ran out; also set for an Interrupted body that stalled or ran out of time.
    bool timed_out = false;
};

// Called once the head has arrived; returning false aborts the transfer (Aborted).
using HeadHandler = std::function<bool(const HttpResponseHead&)>;
// Called for every piece of the body; returning false aborts the transfer (Aborted).
using ChunkHandler = std::function<bool(std::string_view chunk)>;

// An HTTP client on libcurl: http and https only (redirects too, at most 10), peer and host
// verified, proxies from the environment, idle connections reused and closed after the
// pool idle time. Safe to use from many threads at once.
class HttpClient {
public:
    explicit HttpClient(HttpClientConfig config);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::expected<HttpResponse, HttpError> send(const HttpRequest& request);
    std::expected<HttpResponseHead, HttpError> stream(const HttpRequest& request, const HeadHandler& on_head,
                                                      const ChunkHandler& on_chunk);

    const HttpClientConfig& config() const { return config_; }

private:
    struct Pool;
    HttpClientConfig config_;
    std::unique_ptr<Pool> pool_;
};

// "Tolvane-Launcher/0.1.0 (linux; x86_64)"
std::string launcher_user_agent();

// The two clients of the launcher, with their settings.
HttpClientConfig api_client_config();
HttpClientConfig download_client_config();

}  // namespace tolvane
