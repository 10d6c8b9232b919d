/*
 * Sends HTTP requests through libcurl, as whole-body calls (send) or streamed calls (stream). Both
 * go through perform, which checks the request, sets up a pooled easy handle and runs it. Three
 * callbacks fill a shared Transfer with the headers, the body or chunk handler output, progress
 * and why this side stopped; classify turns that state into an HttpError. Handles come from a
 * HandlePool that keeps recently used ones with their live connections; a background thread closes
 * handles idle past the pool time. A GET or HEAD that failed on a reused connection before any
 * head arrived is retried once on a fresh connection.
 */
#include "http/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "state/platform_profile.h"

namespace tolvane {

namespace {

using SteadyClock = std::chrono::steady_clock;

// libcurl fails the transfer with a redirect error once a chain has more hops than this.
constexpr long MAX_REDIRECTS = 10;
// Idle handles kept per client; each holds the connections it made.
constexpr std::size_t MAX_IDLE_HANDLES = 16;

std::string lower_ascii(std::string_view text)
{
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// Comparing sizes first skips the two lower-cased copies when the lengths differ.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

// Header lines reach the callbacks with their CRLF ending, so CR and LF count as blanks as well as
// space and tab.
std::string_view trim(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// A method or header name: an HTTP token, so it cannot change the shape of the request.
bool is_token(std::string_view text)
{
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               extra.find(c) != std::string_view::npos;
    });
}

// A header value with a line break would smuggle further headers into the request.
bool is_safe_value(std::string_view text)
{
    // The explicit length of 3 keeps the NUL in the set; it also matters because values are handed
    // to libcurl as C strings.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool has_header(const HttpHeaders& headers, std::string_view name)
{
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return equals_ignoring_case(header.first, name); });
}

std::string millis_text(std::chrono::milliseconds duration)
{
    return std::to_string(duration.count()) + " ms";
}

// Example: 0 ms becomes 1, and 2500 ms stays 2500.
long curl_millis(std::chrono::milliseconds duration)
{
    // libcurl reads 0 as "no limit" or "the default", never as "at once".
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(duration.count(), 1));
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append returns the same head for a non-empty list, so the old pointer is released
// before reset; otherwise reset would free the list being kept. On failure the old list stays
// owned and whole.
bool append(Slist& list, const std::string& line)
{
    auto* appended = curl_slist_append(list.get(), line.c_str());
    if (!appended) return false;
    (void)list.release();
    list.reset(appended);
    return true;
}

// Why this side ended a transfer early.
enum class Stop { None, TooLarge, Aborted, Stalled };

// The state of one exchange, reached from libcurl's callbacks.
struct Transfer {
    // Lent by the pool for this exchange only; the callbacks read info from it while libcurl runs.
    CURL* handle = nullptr;
    const HttpClientConfig* config = nullptr;
    const HttpRequest* request = nullptr;
    const HeadHandler* on_head = nullptr;
    const ChunkHandler* on_chunk = nullptr;
    std::string* body = nullptr;

    // Each status line clears this, so it holds only the headers of the response currently being
    // read.
    HttpHeaders pending;  // headers of the response being read
    HttpResponseHead head;
    bool head_done = false;
    // Counts body bytes as handed to the write callback, which are decoded bytes when gzip
    // decoding is on.
    std::uint64_t received = 0;
    Stop stop = Stop::None;
    std::exception_ptr failure;

    SteadyClock::time_point started;
    SteadyClock::time_point last_activity;
    // The last download and upload totals reported to on_progress; a change counts as activity.
    curl_off_t seen_down = 0;
    curl_off_t seen_up = 0;
    // Given to libcurl as CURLOPT_ERRORBUFFER; classify prefers this text over the generic code
    // description.
    char error_text[CURL_ERROR_SIZE] = {};

    // Set for the second attempt after a kept-alive connection answered garbage.
    bool fresh_connection = false;
    // The failure came before any answer on a reused connection, so a retry is safe.
    bool stale_connection = false;
};

// Completes the head of the final response; false ends the transfer.
bool finish_head(Transfer& transfer)
{
    // Runs once, from the blank line that ends the final head, from the first body piece, or after
    // a transfer that completed neither.
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    auto& head = transfer.head;
    head.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    head.headers = std::move(transfer.pending);
    // Clearing the moved-from vector makes it certainly empty for any later header lines.
    transfer.pending.clear();
    char* url = nullptr;
    if (curl_easy_getinfo(transfer.handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.effective_url = url;

    auto encoding = head.header("content-encoding");
    // When libcurl decodes the body, its declared length is that of the encoded bytes, so
    // content_length is left empty.
    bool decoded = transfer.config->encoding == ContentEncoding::Gzip && encoding &&
                   !trim(*encoding).empty() && lower_ascii(trim(*encoding)) != "identity";
    curl_off_t length = -1;
    if (!decoded && head.header("content-length") &&
        curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        head.content_length = static_cast<std::uint64_t>(length);
    transfer.head_done = true;

    const auto& limit = transfer.request->max_body_bytes;
    // HEAD gets no body, so its declared length cannot exceed the limit. Example: limit 1000 and
    // Content-Length 5000 end the transfer before any body byte arrives.
    if (limit && head.content_length && *head.content_length > *limit && transfer.request->method != "HEAD") {
        transfer.stop = Stop::TooLarge;
        return false;
    }
    if (transfer.on_head && *transfer.on_head && !(*transfer.on_head)(head)) {
        transfer.stop = Stop::Aborted;
        return false;
    }
    return true;
}

// libcurl calls this once per header line, status lines and the blank closing line included. A C++
// exception must not unwind through libcurl, so it is stored and rethrown by perform.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    try {
        transfer.last_activity = SteadyClock::now();
        if (transfer.head_done) return length;  // trailers after the body
        std::string_view line(data, length);
        // Every response in a redirect chain starts with its own status line.
        if (line.starts_with("HTTP/")) {
            transfer.pending.clear();
            return length;
        }
        if (trim(line).empty()) {
            long status = 0;
            curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
            // Interim answers and redirects that libcurl follows come before the head; the next
            // status line starts the headers afresh.
            if (status >= 100 && status < 200) return length;
            // Names are lower-cased when stored, so the exact comparison with "location" matches
            // any spelling.
            auto location = std::find_if(transfer.pending.begin(), transfer.pending.end(),
                                         [](const auto& header) { return header.first == "location"; });
            // A 3xx with a non-empty Location is one that libcurl follows, so it is not the final
            // head. A 3xx without one becomes the final head.
            if (status >= 300 && status < 400 && location != transfer.pending.end() && !location->second.empty())
                return length;
            return finish_head(transfer) ? length : CURL_WRITEFUNC_ERROR;
        }
        // A line starting with space or tab continues the previous header; it is joined with one
        // space.
        if ((line.front() == ' ' || line.front() == '\t') && !transfer.pending.empty()) {
            auto& value = transfer.pending.back().second;
            value += ' ';
            value += trim(line);
            return length;
        }
        auto colon = line.find(':');
        // Lines without a colon are skipped rather than failing the transfer.
        if (colon == std::string_view::npos) return length;
        transfer.pending.emplace_back(lower_ascii(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
        return length;
    } catch (...) {
        transfer.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

// Returning CURL_WRITEFUNC_ERROR makes libcurl stop the transfer with a write error; stop records
// why.
std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    try {
        transfer.last_activity = SteadyClock::now();
        // The head is completed here in case no blank header line completed it first.
        if (!transfer.head_done && !finish_head(transfer)) return CURL_WRITEFUNC_ERROR;
        transfer.received += length;
        const auto& limit = transfer.request->max_body_bytes;
        // Example: limit 1000 and pieces of 600 and 600 fail on the second piece, which is never
        // stored or passed on.
        if (limit && transfer.received > *limit) {
            transfer.stop = Stop::TooLarge;
            return CURL_WRITEFUNC_ERROR;
        }
        // send sets body and stream sets the handlers, so one transfer uses exactly one of the two
        // outlets.
        if (transfer.body) {
            transfer.body->append(data, length);
        } else if (transfer.on_chunk && *transfer.on_chunk && !(*transfer.on_chunk)(std::string_view(data, length))) {
            transfer.stop = Stop::Aborted;
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    } catch (...) {
        transfer.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

// Called by libcurl at least once a second: ends a transfer that waited too long for data.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up)
{
    // Returning non-zero makes libcurl abort the transfer.
    auto& transfer = *static_cast<Transfer*>(user);
    auto now = SteadyClock::now();
    if (down != transfer.seen_down || up != transfer.seen_up) {
        transfer.seen_down = down;
        transfer.seen_up = up;
        transfer.last_activity = now;
    }
    // The caller's stop is checked before the time limit, so it wins even when the limit has run
    // out too.
    if (transfer.request->keep_going && !transfer.request->keep_going()) {
        transfer.stop = Stop::Aborted;
        return 1;
    }
    const auto& limit = transfer.config->read_timeout;
    if (!limit) return 0;
    if (!transfer.head_done) {
        // Connecting has its own limit; the wait for the head starts once the request goes out.
        curl_off_t before_request = 0;
        // PRETRANSFER time is in microseconds since the start. Example: with a 45 s limit and 10 s
        // spent connecting, the wait for the head is measured from 10 s, not from 0.
        if (curl_easy_getinfo(transfer.handle, CURLINFO_PRETRANSFER_TIME_T, &before_request) == CURLE_OK &&
            before_request > 0)
            transfer.last_activity =
                std::max(transfer.last_activity, transfer.started + std::chrono::microseconds(before_request));
    }
    if (now - transfer.last_activity > *limit) {
        transfer.stop = Stop::Stalled;
        return 1;
    }
    return 0;
}

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address)
{
    // Started games must not inherit the launcher's connections.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Failures while resolving, reaching a proxy or host, or setting up or checking TLS; all are
// reported as Connect.
bool is_connect_failure(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

HttpError classify(CURLcode code, const Transfer& transfer)
{
    // A stop set by this side comes first, because libcurl reports it only as a generic write or
    // callback error code.
    switch (transfer.stop) {
    case Stop::TooLarge:
        return {HttpFailure::TooLarge,
                "The response body is larger than " + std::to_string(*transfer.request->max_body_bytes) + " bytes"};
    case Stop::Aborted:
        return {HttpFailure::Aborted, "The transfer was stopped"};
    case Stop::Stalled:
        // The same stall is Interrupted once the head has arrived and Timeout before it.
        if (transfer.head_done)
            return {HttpFailure::Interrupted,
                    "No data received for " + millis_text(*transfer.config->read_timeout), true};
        return {HttpFailure::Timeout, "No answer within " + millis_text(*transfer.config->read_timeout), true};
    case Stop::None:
        break;
    }
    std::string text = transfer.error_text[0] ? std::string(transfer.error_text) : curl_easy_strerror(code);
    bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
    // After the head, every libcurl failure counts as an interrupted body, whatever its code.
    if (transfer.head_done) return {HttpFailure::Interrupted, std::move(text), timed_out};
    if (timed_out) return {HttpFailure::Timeout, std::move(text), true};
    if (is_connect_failure(code)) return {HttpFailure::Connect, std::move(text)};
    return {HttpFailure::Other, std::move(text)};
}

std::unexpected<HttpError> refuse(std::string text)
{
    return std::unexpected(HttpError{HttpFailure::Other, std::move(text)});
}

}  // namespace

std::optional<std::string> HttpResponseHead::header(std::string_view lower_case_name) const
{
    for (const auto& [name, value] : headers)
        if (name == lower_case_name) return value;
    return std::nullopt;
}

namespace http_detail {

// Idle easy handles, most recently used last, each with the live connections of its cache.
// A handle idle for longer than the pool idle time is closed with its connections.
struct HandlePool {
    // The certificate locations are read from the environment once, here, and applied to each
    // handle in perform.
    explicit HandlePool(std::chrono::milliseconds idle_limit) : idle_limit(idle_limit)
    {
        if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) ca_file = file;
        if (const char* folder = std::getenv("SSL_CERT_DIR"); folder && *folder) ca_folder = folder;
        // The thread starts in the constructor body, after every other member is built.
        closer = std::thread([this] { close_idle(); });
    }

    ~HandlePool()
    {
        {
            std::lock_guard lock(mutex);
            // stopping is set under the lock so that close_idle cannot miss it between its check
            // and its wait.
            stopping = true;
        }
        condition.notify_all();
        closer.join();
        // After the join no other thread touches idle, so the remaining handles are cleaned up
        // without the lock.
        for (auto& entry : idle) curl_easy_cleanup(entry.handle);
    }

    CURL* take()
    {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                // The most recently returned handle is handed out first; its connections are the
                // least likely to have been closed by the server.
                CURL* handle = idle.back().handle;
                idle.pop_back();
                return handle;
            }
        }
        // An empty pool makes a new handle; null here is reported by perform as a failure to
        // create one.
        return curl_easy_init();
    }

    void give_back(CURL* handle)
    {
        // Reset drops every option and callback but keeps the handle's connections.
        curl_easy_reset(handle);
        CURL* surplus = nullptr;
        bool was_empty = false;
        {
            std::lock_guard lock(mutex);
            was_empty = idle.empty();
            idle.push_back({handle, SteadyClock::now()});
            // Above 16 handles the oldest one is dropped, and it is cleaned up after the lock is
            // released.
            if (idle.size() > MAX_IDLE_HANDLES) {
                surplus = idle.front().handle;
                idle.pop_front();
            }
        }
        // The closer already waits for the oldest handle's deadline; only an empty pool
        // leaves it waiting without one.
        if (was_empty) condition.notify_all();
        if (surplus) curl_easy_cleanup(surplus);
    }

    // The front of idle is always the oldest handle, so only its deadline has to be waited for.
    void close_idle()
    {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (idle.empty()) {
                condition.wait(lock);
                continue;
            }
            auto deadline = idle.front().since + idle_limit;
            if (SteadyClock::now() < deadline) {
                // A wake-up before the deadline, whether from a notify or a spurious one, goes
                // round the loop and checks again.
                condition.wait_until(lock, deadline);
                continue;
            }
            CURL* handle = idle.front().handle;
            idle.pop_front();
            // Cleanup can close network connections, so the lock is released meanwhile and take
            // and give_back are not blocked.
            lock.unlock();
            curl_easy_cleanup(handle);
            lock.lock();
        }
    }

    struct Idle {
        CURL* handle;
        SteadyClock::time_point since;
    };

    const std::chrono::milliseconds idle_limit;
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_folder;
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<Idle> idle;
    bool stopping = false;
    std::thread closer;
};

}  // namespace http_detail

// Defined here so the header can hold it through unique_ptr without showing HandlePool.
struct HttpClient::Pool : http_detail::HandlePool {
    using HandlePool::HandlePool;
};

namespace {

using http_detail::HandlePool;

// Lends a handle of the pool for one exchange.
class Lease {
public:
    Lease(HandlePool& pool, CURL* handle) : pool_(pool), handle_(handle) {}
    // Returning the handle in the destructor covers every exit from perform, the early returns and
    // a rethrown callback exception included.
    ~Lease()
    {
        if (handle_) pool_.give_back(handle_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

private:
    HandlePool& pool_;
    CURL* handle_;
};

}  // namespace

HttpClient::HttpClient(HttpClientConfig config)
    : config_(std::move(config)), pool_(std::make_unique<Pool>(config_.pool_idle_timeout))
{
}

HttpClient::~HttpClient() = default;

namespace {

// transfer is passed in, not made here, because the callbacks hold pointers to it and the caller
// reads stale_connection afterwards.
std::expected<HttpResponseHead, HttpError> perform(HandlePool& pool, const HttpClientConfig& config,
                                                   const HttpRequest& request, Transfer& transfer)
{
    if (!is_token(request.method)) return refuse("Invalid request method");
    for (const auto& [name, value] : request.headers)
        if (!is_token(name) || !is_safe_value(value)) return refuse("Invalid request header");
    if (!is_safe_value(request.url)) return refuse("Invalid URL");

    // Declared before the Lease, so at exit the handle is returned and reset before this list is
    // freed.
    Slist headers;
    bool built = true;
    for (const auto& [name, value] : request.headers)
        built = built && append(headers, value.empty() ? name + ";" : name + ": " + value);
    // libcurl would otherwise add a form content type to a body and wait for a 100 answer.
    if (!has_header(request.headers, "content-type")) built = built && append(headers, "Content-Type:");
    built = built && append(headers, "Expect:");
    if (config.encoding == ContentEncoding::Identity && !has_header(request.headers, "accept-encoding"))
        built = built && append(headers, "Accept-Encoding: identity");
    if (!built) return refuse("Out of memory");

    CURL* handle = pool.take();
    if (!handle) return refuse("Cannot create an HTTP handle");
    Lease lease(pool, handle);
    transfer.handle = handle;
    transfer.config = &config;
    transfer.request = &request;

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // A token meant for one host never follows a redirect to another.
    curl_easy_setopt(handle, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // libcurl's signal-based DNS time-out is unsafe with threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (pool.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, pool.ca_file->c_str());
    if (pool.ca_folder) curl_easy_setopt(handle, CURLOPT_CAPATH, pool.ca_folder->c_str());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, config.user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, curl_millis(config.connect_timeout));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, request.total_timeout ? curl_millis(*request.total_timeout) : 0L);
    // CURLOPT_MAXAGE_CONN takes whole seconds: 60000 ms gives 60, 1500 ms rounds up to 2, and 0 ms
    // is raised to 1.
    auto idle_seconds = std::chrono::ceil<std::chrono::seconds>(config.pool_idle_timeout).count();
    curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<decltype(idle_seconds)>(idle_seconds, 1)));
    if (config.encoding == ContentEncoding::Gzip) {
        curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    if (config.receive_buffer_bytes)
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(*config.receive_buffer_bytes));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    // Set only on the retry that follows a stale connection.
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, transfer.fresh_connection ? 1L : 0L);

    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        // A plain POST (not a custom one) lets a 303 answer turn the follow-up into a GET.
        if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // Methods that carry a body declare an empty one, or servers may refuse them (411).
        bool body_method = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
        if (request.body || body_method) {
            // For POST, PUT or PATCH without a body, an empty string gives an explicit length of
            // 0.
            const char* bytes = request.body ? request.body->data() : "";
            auto size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, size);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, bytes);
        }
    }

    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_piece);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // Without either of these, progress calls are left off.
    if (config.read_timeout || request.keep_going) {
        // Only a per-wait limit or a caller's stop asks for the transfer's progress.
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer.error_text);

    transfer.started = SteadyClock::now();
    transfer.last_activity = transfer.started;
    CURLcode code = curl_easy_perform(handle);
    // An exception from a handler, caught in a callback, is thrown again here in the calling
    // thread.
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (code != CURLE_OK || transfer.stop != Stop::None) {
        long new_connections = 0;
        curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &new_connections);
        bool idempotent = request.method == "GET" || request.method == "HEAD";
        // A retry is allowed only for GET or HEAD that got no head, was not stopped here, did not
        // time out and made no new connection, meaning it ran on a reused one. It is never allowed
        // on an attempt that was already fresh.
        transfer.stale_connection = idempotent && !transfer.fresh_connection && !transfer.head_done &&
                                    transfer.stop == Stop::None && new_connections == 0 && code != CURLE_OPERATION_TIMEDOUT;
        return std::unexpected(classify(code, transfer));
    }
    // In case neither callback completed the head, it is completed here; its size check or head
    // handler can still fail the call.
    if (!transfer.head_done && !finish_head(transfer)) return std::unexpected(classify(code, transfer));
    return std::move(transfer.head);
}

}  // namespace

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request)
{
    HttpResponse response;
    Transfer transfer;
    transfer.body = &response.body;
    auto head = perform(*pool_, config_, request, transfer);
    // There is at most one retry, because the retry sets fresh_connection and so can never be
    // marked stale.
    if (!head && transfer.stale_connection) {
        // A kept-alive connection can hold stray bytes of an earlier, misdeclared answer.
        response.body.clear();
        Transfer retry;
        retry.body = &response.body;
        retry.fresh_connection = true;
        head = perform(*pool_, config_, request, retry);
    }
    if (!head) return std::unexpected(std::move(head.error()));
    response.head = std::move(*head);
    return response;
}

std::expected<HttpResponseHead, HttpError> HttpClient::stream(const HttpRequest& request, const HeadHandler& on_head,
                                                              const ChunkHandler& on_chunk)
{
    Transfer transfer;
    transfer.on_head = &on_head;
    transfer.on_chunk = &on_chunk;
    auto head = perform(*pool_, config_, request, transfer);
    // A stale attempt has no head, so neither handler ran on it and each handler still runs no
    // more than once for a head.
    if (!head && transfer.stale_connection) {
        Transfer retry;
        retry.on_head = &on_head;
        retry.on_chunk = &on_chunk;
        retry.fresh_connection = true;
        head = perform(*pool_, config_, request, retry);
    }
    return head;
}

// Builds "name/version (system; processor)" from the platform profile constants.
std::string launcher_user_agent()
{
    std::string agent = "Tolvane-Launcher/";
    agent += platform_profile::APP_VERSION;
    agent += " (";
    agent += platform_profile::SYSTEM_NAME;
    agent += "; ";
    agent += platform_profile::PROCESSOR_NAME;
    agent += ")";
    return agent;
}

// API calls have no per-wait limit, decode gzip and keep the default 60 s pool idle time.
HttpClientConfig api_client_config()
{
    HttpClientConfig config;
    config.user_agent = launcher_user_agent();
    config.connect_timeout = std::chrono::seconds(10);
    config.read_timeout = std::nullopt;
    config.pool_idle_timeout = std::chrono::seconds(60);
    config.encoding = ContentEncoding::Gzip;
    return config;
}

// Downloads take the body as sent and fail after 45 s with no data.
HttpClientConfig download_client_config()
{
    HttpClientConfig config;
    config.user_agent = launcher_user_agent();
    config.connect_timeout = std::chrono::seconds(15);
    config.read_timeout = std::chrono::seconds(45);
    config.encoding = ContentEncoding::Identity;
    // A build arrives at up to gigabytes a second: large reads keep the system calls per byte
    // (and the pieces each checked, buffered and hashed) few.
    config.receive_buffer_bytes = 512 * 1024;
    return config;
}

}  // namespace tolvane
