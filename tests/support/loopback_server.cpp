#include "support/loopback_server.h"

#include <curl/curl.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>
#include <httplib.h>

namespace tolvane::testing {

namespace {

// Every test process that talks to a loopback server: libcurl set up once before any thread
// uses it, and no proxy from the machine's environment between the client and 127.0.0.1.
class LoopbackEnvironment final : public ::testing::Environment {
public:
    // Runs once before any test. Both spellings of no_proxy are set because libcurl reads either,
    // and "*" exempts every host. curl_global_init must run before threads use libcurl.
    void SetUp() override
    {
        setenv("no_proxy", "*", 1);
        setenv("NO_PROXY", "*", 1);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }
};

// Registered during static initialization, and gtest takes ownership of the environment.
[[maybe_unused]] auto* const loopback_environment = ::testing::AddGlobalTestEnvironment(new LoopbackEnvironment);

std::string lower_ascii(std::string text)
{
    // Only ASCII letters change, whatever the locale.
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The headers of the request being routed on this worker thread, taken before the server
// hides Accept-Encoding from its own compression.
thread_local std::vector<std::pair<std::string, std::string>> routed_headers;

}  // namespace

std::shared_ptr<const BodyFile> BodyFile::open(const std::filesystem::path& path)
{
    // O_CLOEXEC keeps the descriptor out of programs the tests fork and exec.
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    struct stat status {};
    // A missing file, a directory or any other non-regular file gives null.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return nullptr;
    }
    ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The size is fixed at open, so later growth of the file is not served.
    return std::shared_ptr<const BodyFile>(new BodyFile(descriptor, static_cast<std::uint64_t>(status.st_size)));
}

BodyFile::~BodyFile()
{
    ::close(descriptor_);
}

std::size_t BodyFile::read_at(std::uint64_t offset, char* buffer, std::size_t length) const
{
    ssize_t got = 0;
    do {
        // pread leaves the file offset alone, so replies sharing one BodyFile can read at once.
        got = ::pread(descriptor_, buffer, length, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    // A failed read or end of file gives 0, which the body writer treats as a failed send. A read
    // may return fewer bytes than asked.
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::uint64_t LoopbackReply::body_length() const
{
    // A shared body wins over a file body, which wins over the plain string. Offsets are clamped:
    // a 100-byte shared body at offset 150 has length 0.
    if (shared_body) return shared_body->size() - std::min<std::size_t>(shared_body_offset, shared_body->size());
    if (file_body) {
        // A 100-byte file with end 80 and offset 30 gives 50; an end past the file is cut to its
        // size.
        std::uint64_t end = std::min(file_body_end.value_or(file_body->size()), file_body->size());
        return end - std::min(file_body_offset, end);
    }
    return body.size();
}

std::optional<std::uint64_t> range_start(const ReceivedRequest& request)
{
    auto range = request.header("range");
    // Only the open-ended "bytes=N-" form is read, so "bytes=0-99" gives no start.
    if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
    // Strips "bytes=" and the trailing dash: "bytes=123-" has size 10, so substr(6, 3) is "123".
    return std::stoull(range->substr(6, range->size() - 7));
}

LoopbackReply ranged_reply(const std::string& bytes, const ReceivedRequest& request)
{
    LoopbackReply reply{.status = 200, .content_type = "application/octet-stream"};
    auto start = range_start(request);
    if (!start) {
        reply.body = bytes;
        return reply;
    }
    if (*start >= bytes.size()) {
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(bytes.size()));
        return reply;
    }
    reply.status = 206;
    reply.body = bytes.substr(*start);
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(*start) + "-" +
                                                    std::to_string(bytes.size() - 1) + "/" +
                                                    std::to_string(bytes.size()));
    return reply;
}

std::string refused_base()
{
    // Binding to port 0 lets the kernel pick a free loopback port. After the close nothing listens
    // there, so a connection to it is normally refused.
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

std::optional<std::string> ReceivedRequest::header(std::string_view lower_case_name) const
{
    // Names must already be lowercase, as the pre-routing hook stores them. The first match wins.
    for (const auto& [name, value] : headers)
        if (name == lower_case_name) return value;
    return std::nullopt;
}

std::string gzip_bytes(std::string_view bytes)
{
    z_stream stream{};
    // 16 added to the window bits asks for a gzip wrapper.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound sizes the output for the worst case, so a single deflate call with Z_FINISH
    // should reach Z_STREAM_END.
    std::string compressed(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_out = static_cast<uInt>(compressed.size());
    int result = deflate(&stream, Z_FINISH);
    compressed.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return compressed;
}

LoopbackTls make_loopback_certificate(const std::filesystem::path& folder)
{
    LoopbackTls tls{folder / "loopback-cert.pem", folder / "loopback-key.pem"};
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                          " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                          tls.key.string() + "' -out '" + tls.certificate.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return tls;
}

LoopbackServer::LoopbackServer(std::optional<LoopbackTls> tls, std::chrono::seconds keep_alive)
    : server_(tls ? std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->key.c_str())
                  : std::make_unique<httplib::Server>()),
      scheme_(tls ? "https" : "http")
{
    // An SSLServer whose certificate or key failed to load reports invalid here.
    if (!server_->is_valid()) throw std::runtime_error("loopback server: cannot load the certificate");
    // Held and slow requests each keep a worker.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // A huge count keeps connections from being closed for having served too many requests; only
    // the keep-alive time closes them.
    server_->set_keep_alive_max_count(1'000'000);
    server_->set_keep_alive_timeout(keep_alive.count());
    // Without it small answers wait for the client's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    server_->set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
        // The server would cut bodies to a Range itself and compress text bodies on its own;
        // tests decide both. The request object is the server's own, so changing it is sound.
        auto& mutable_request = const_cast<httplib::Request&>(request);
        mutable_request.ranges.clear();
        // Cleared per request because the worker thread is reused across connections.
        routed_headers.clear();
        for (const auto& [name, value] : request.headers) routed_headers.emplace_back(lower_ascii(name), value);
        // A stable sort groups headers by name while repeated headers keep their order, so
        // header() finds the first one sent.
        std::stable_sort(routed_headers.begin(), routed_headers.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        mutable_request.headers.erase("Accept-Encoding");
        // Unhandled lets routing go on to the handlers added with on().
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Picks a free port on the loopback address.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("loopback server: cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the accept loop runs would be missed and leave the loop waiting forever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The thread may not have entered the accept loop yet. The constructor spins in 1 ms steps and
    // aborts after 10 seconds.
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Shuts down the server's own ends of its connections: this process's sockets bound to the
// server's port that are not its listening socket. A worker waiting on an idle kept-alive
// connection then ends at once rather than after the keep-alive time.
namespace {

// Sockets of clients in this process have an ephemeral local port, so only the server's accepted
// ends match the port. SO_ACCEPTCONN tells the listening socket apart. shutdown rather than close
// wakes a worker blocked on the socket and leaves the descriptor for httplib to close.
void shut_down_accepted_connections(int port)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port)
            continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && !listening)
            ::shutdown(fd, SHUT_RDWR);
    }
}

}  // namespace

LoopbackServer::~LoopbackServer()
{
    {
        std::lock_guard lock(mutex_);
        // Set first, so stalled and held writers return false and free their workers before the
        // join.
        stopping_ = true;
    }
    condition_.notify_all();
    server_->stop();
    shut_down_accepted_connections(port_);
    thread_.join();
}

void LoopbackServer::on(const std::string& method, const std::string& path_pattern, LoopbackHandler handler)
{
    auto serve = [this, handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
        ReceivedRequest received;
        received.method = request.method;
        received.target = request.target;
        received.path = request.path;
        if (auto question = request.target.find('?'); question != std::string::npos)
            received.query = request.target.substr(question + 1);
        // The hook ran on this worker thread just before, so these are this request's headers.
        received.headers = routed_headers;
        received.body = request.body;
        received.remote_port = request.remote_port;
        // Recorded before the handler runs, so wait_for_requests sees a request whose handler
        // blocks.
        record(received);

        LoopbackReply reply = handler(received);
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        // A shared body is sent from its offset without a copy (large benchmark bodies), a file
        // body in blocks read as they go.
        std::shared_ptr<const std::string> holder;
        std::size_t text_offset = 0;
        if (reply.shared_body) {
            holder = reply.shared_body;
            text_offset = std::min<std::size_t>(reply.shared_body_offset, holder->size());
        } else if (!reply.file_body) {
            // The plain body moves into a shared string so the copies of write_body below stay
            // cheap; gzip replaces it with its compressed form.
            holder = std::make_shared<const std::string>(reply.gzip ? gzip_bytes(reply.body) : std::move(reply.body));
        }
        // With gzip this is the compressed size, and for a file it comes from body_length.
        std::uint64_t length = holder ? holder->size() - text_offset : reply.body_length();
        if (reply.gzip) response.set_header("Content-Encoding", "gzip");

        reply.shared_body.reset();
        // The captured copy of the reply keeps the file only when the body really comes from it.
        if (holder) reply.file_body.reset();
        // Writes the body with the reply's pacing and stall; gives false when the server stops.
        auto write_body = [this, holder, text_offset, length, reply](httplib::DataSink& sink) {
            constexpr std::size_t FILE_BLOCK = 1 << 20;
            std::string block;
            // Up to `most` bytes of the body from `at` on; empty when a file read fails.
            auto piece_at = [&](std::uint64_t at, std::size_t most) -> std::string_view {
                if (holder) return std::string_view(*holder).substr(text_offset + at, most);
                block.resize(std::min(most, FILE_BLOCK));
                return {block.data(), reply.file_body->read_at(reply.file_body_offset + at, block.data(), block.size())};
            };
            std::uint64_t sent = 0;
            bool stalled = false;
            // Example: length 10, stall_after 5, no piece size. The first pass writes bytes 0-4,
            // the second pass stalls at 5 until release, then writes the rest.
            while (sent < length) {
                if (reply.stall_after && !stalled && sent >= *reply.stall_after) {
                    stalled = true;
                    if (!wait_released()) return false;
                }
                // pacing, when set, is asked again before every piece, so a test can change size
                // and interval while the body is sent.
                auto [piece_size, piece_interval] = reply.pacing ? reply.pacing() : std::pair(reply.piece_size, reply.piece_interval);
                std::uint64_t end = length;
                if (piece_size > 0) end = std::min<std::uint64_t>(end, sent + piece_size);
                // Pieces are clipped at the stall point so the stall comes exactly at that byte.
                if (reply.stall_after && !stalled) end = std::min<std::uint64_t>(end, std::max<std::uint64_t>(sent, *reply.stall_after));
                while (sent < end) {
                    // A piece may be shorter than asked, at most 1 MiB from a file, so this
                    // repeats until end.
                    auto piece = piece_at(sent, static_cast<std::size_t>(end - sent));
                    if (piece.empty() || !sink.write(piece.data(), piece.size())) return false;
                    sent += piece.size();
                }
                // A piece size of 0 sends everything in one go, with no pause.
                if (piece_size > 0 && sent < length && !pause(piece_interval)) return false;
            }
            // A stall point at or past the end still holds once before the body completes.
            if (reply.stall_after && !stalled && !wait_released()) return false;
            return true;
        };

        if (reply.chunked) {
            // Returning false makes httplib end the connection without the final chunk.
            response.set_chunked_content_provider(reply.content_type, [write_body](std::size_t, httplib::DataSink& sink) {
                if (!write_body(sink)) return false;
                sink.done();
                return true;
            });
            return;
        }
        // BreakBody-style replies declare more than they hold: declared 10 with 5 bytes sent makes
        // the provider fail after the write, so the connection drops.
        std::uint64_t declared = reply.declared_length.value_or(length);
        if (declared == 0) {
            // A provider of length 0 would turn into a chunked body.
            response.set_content("", reply.content_type);
            return;
        }
        response.set_content_provider(static_cast<std::size_t>(declared), reply.content_type,
                                      [write_body, length, declared](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          // One call sends everything; a short body ends by closing.
                                          return write_body(sink) && length >= declared;
                                      });
    };
    // Any other method, such as HEAD, throws invalid_argument.
    if (method == "GET") {
        server_->Get(path_pattern, serve);
    } else if (method == "POST") {
        server_->Post(path_pattern, serve);
    } else if (method == "PUT") {
        server_->Put(path_pattern, serve);
    } else if (method == "PATCH") {
        server_->Patch(path_pattern, serve);
    } else if (method == "DELETE") {
        server_->Delete(path_pattern, serve);
    } else if (method == "OPTIONS") {
        server_->Options(path_pattern, serve);
    } else {
        throw std::invalid_argument("loopback server: unsupported method " + method);
    }
}

std::string LoopbackServer::url(std::string_view path) const
{
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string LoopbackServer::localhost_url(std::string_view path) const
{
    // Same port and scheme; only the host name differs from url().
    return scheme_ + "://localhost:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> LoopbackServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // Counts every request since the server started, not just those after the call.
    return condition_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void LoopbackServer::hold()
{
    // Blocks the calling handler until the next release() or the server's stop.
    wait_released();
}

bool LoopbackServer::wait_for_held(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // Counts threads now inside wait_released: handlers in hold() and stalled bodies alike.
    return condition_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

void LoopbackServer::release()
{
    {
        std::lock_guard lock(mutex_);
        // A generation bump frees every current waiter at once. With two held at generation 3,
        // release makes it 4 and both wake. A later holder records 4 and waits for 5.
        ++release_generation_;
    }
    condition_.notify_all();
}

void LoopbackServer::record(ReceivedRequest request)
{
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    condition_.notify_all();
}

bool LoopbackServer::wait_released()
{
    std::unique_lock lock(mutex_);
    auto generation = release_generation_;
    // The count rises and its notify goes out before the wait, so wait_for_held sees this thread
    // as held.
    ++held_;
    condition_.notify_all();
    condition_.wait(lock, [&] { return stopping_ || release_generation_ != generation; });
    --held_;
    return !stopping_;
}

bool LoopbackServer::pause(std::chrono::milliseconds duration)
{
    std::unique_lock lock(mutex_);
    // A stop during the pause makes the predicate true, so pause returns false and the writer
    // gives up.
    return !condition_.wait_for(lock, duration, [&] { return stopping_; });
}

}  // namespace tolvane::testing
