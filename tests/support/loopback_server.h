#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tolvane::testing {

// One request as the loopback server received it.
struct ReceivedRequest {
    std::string method;
    std::string target;  // as sent: path and query, still percent-encoded
    std::string path;    // percent-decoded, without the query
    std::string query;   // the text after "?", still encoded; empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, sorted by name
    std::string body;
    int remote_port = 0;  // the client's port: requests over one connection share it

    std::optional<std::string> header(std::string_view lower_case_name) const;
};

// A file sent as a body, read in large blocks as it goes out, so that a large file is never held
// in memory. Its length is the one it had when opened.
class BodyFile {
public:
    // Nothing when the path is not a regular file that can be opened for reading.
    static std::shared_ptr<const BodyFile> open(const std::filesystem::path& path);
    ~BodyFile();
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    std::uint64_t size() const { return size_; }
    // Up to `length` bytes from `offset` into `buffer`: how many were read, 0 at the end or on an error.
    std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t length) const;

private:
    BodyFile(int descriptor, std::uint64_t size) : descriptor_(descriptor), size_(size) {}
    int descriptor_;
    std::uint64_t size_;
};

// What a handler answers, and how the server sends it. The fault fields combine.
struct LoopbackReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // further headers

    // Sends the body gzip-compressed with "Content-Encoding: gzip" (the length declared is the
    // compressed one), whatever the client asked for.
    bool gzip = false;
    // Sends no Content-Length, in chunked transfer encoding.
    bool chunked = false;
    // Declares this Content-Length instead of the real one. Declaring more than the body holds
    // sends the body and then closes the connection (a short body); less sends the whole body.
    std::optional<std::uint64_t> declared_length;
    // Sends the head and this many body bytes, then stops sending until release() (then the rest
    // follows) or the server stops. 0 stalls right after the head.
    std::optional<std::size_t> stall_after;
    // When set, the body is this text from shared_body_offset on, sent without a copy.
    std::shared_ptr<const std::string> shared_body;
    std::size_t shared_body_offset = 0;
    // When set (and shared_body is not), the body is this file's bytes from file_body_offset up
    // to file_body_end (the file's end when unset).
    std::shared_ptr<const BodyFile> file_body;
    std::uint64_t file_body_offset = 0;
    std::optional<std::uint64_t> file_body_end;
    // A slow but steady body: piece_size bytes, then a pause of piece_interval, and so on.
    std::size_t piece_size = 0;
    std::chrono::milliseconds piece_interval{0};
    // When set, asked before each piece for the pace from there on (a size of 0: the rest at once), in
    // place of the two above: a test can slow a body down or let it go while it is under way.
    std::function<std::pair<std::size_t, std::chrono::milliseconds>()> pacing;

    // The length of the body this reply carries (not the one it declares).
    std::uint64_t body_length() const;
};

using LoopbackHandler = std::function<LoopbackReply(const ReceivedRequest&)>;

// A certificate and its key, PEM files, for a server that speaks TLS.
struct LoopbackTls {
    std::filesystem::path certificate;  // self-signed: also what a client must trust (SSL_CERT_FILE)
    std::filesystem::path key;
};

// Makes a self-signed certificate with the openssl tool, in the folder. It is valid for the
// address 127.0.0.1 only, so the name "localhost" fails host verification.
LoopbackTls make_loopback_certificate(const std::filesystem::path& folder);

// An HTTP server on 127.0.0.1 on a free port, serving from a background thread until destroyed.
// Unregistered paths answer 404. Range headers are left to the handlers (the server never cuts
// a body itself), so a handler can honour a range or ignore it.
//
//     LoopbackServer server;
//     server.on("GET", "/games/.*", [](const ReceivedRequest& request) {
//         return LoopbackReply{.body = R"({"slug":"x"})"};
//     });
//     client.send({.url = server.url("/games/x")});
//     EXPECT_EQ(server.requests().at(0).header("accept"), "application/json");
class LoopbackServer {
public:
    // Plain HTTP, or HTTPS with the certificate given. An idle kept-alive connection is closed
    // after keep_alive. The wait covers a new connection's first request too: a short one drops
    // requests a busy machine sends late. A stopping server closes its connections at once.
    explicit LoopbackServer(std::optional<LoopbackTls> tls = std::nullopt,
                            std::chrono::seconds keep_alive = std::chrono::seconds(30));
    // Lets every held request and stalled body go, then stops.
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Serves requests of this method ("GET" also answers HEAD) whose path matches the regular
    // expression as a whole. Register handlers before sending requests.
    void on(const std::string& method, const std::string& path_pattern, LoopbackHandler handler);

    int port() const { return port_; }
    // "http://127.0.0.1:{port}" followed by the path ("https" with TLS).
    std::string url(std::string_view path = "") const;
    // The same server under the host name "localhost": another host to a client.
    std::string localhost_url(std::string_view path = "") const;

    // Every request received so far, in arrival order; recorded before its handler runs.
    std::vector<ReceivedRequest> requests() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    // Called inside a handler: blocks until release() or until the server stops.
    void hold();
    // Waits until count handlers or stalled bodies are waiting for release().
    bool wait_for_held(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // Lets everything waiting now go on; later holds and stalls wait again.
    void release();

private:
    void record(ReceivedRequest request);
    // Waits for release(); gives false when the server stops instead.
    bool wait_released();
    // Sleeps, or less when the server stops; gives false when it stops.
    bool pause(std::chrono::milliseconds duration);

    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable condition_;
    std::vector<ReceivedRequest> requests_;
    std::size_t held_ = 0;
    std::uint64_t release_generation_ = 0;
    bool stopping_ = false;
};

// Gzip-compresses bytes (for expected values and hand-made replies).
std::string gzip_bytes(std::string_view bytes);

// A file server's answer for the bytes: 206 with the part a "Range: bytes=N-" asks for (416
// past the end), else 200 with all of them.
LoopbackReply ranged_reply(const std::string& bytes, const ReceivedRequest& request);

// The start of a "Range: bytes=N-" header, or nothing.
std::optional<std::uint64_t> range_start(const ReceivedRequest& request);

// A loopback address where nothing listens: connections are refused.
std::string refused_base();

}  // namespace tolvane::testing
