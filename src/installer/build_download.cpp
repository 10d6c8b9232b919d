#include "installer/build_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "deeplink/url.h"
#include "installer/download_queue.h"
#include "state/app_state.h"
#include "state/file_io.h"
#include "state/json_text.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t PIECE_BYTES = 1'048'576;
constexpr auto REPORT_INTERVAL = std::chrono::milliseconds(150);
constexpr auto FIXTURE_STEP_PAUSE = std::chrono::milliseconds(50);
constexpr std::string_view FIXTURE_SCHEME = "fixture://";

std::string system_error_text(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// Opens the partial file as the regular file of its own it must be: a link in its place is never
// followed (the download would write into whatever it names), a pipe or device is never waited
// on, and a file that has another name too is never written. O_TRUNC empties it only once that
// is known.
int open_partial_file(const fs::path& path, int flags)
{
    int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink > 1) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // A file that is already empty is left alone: on ext4, cutting a file to nothing makes its
    // close start writing back all that was written since, on the thread that closes it.
    if ((flags & O_TRUNC) && info.st_size != 0 && ::ftruncate(fd, 0) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The length of the partial file; nothing unless it is a regular file.
std::optional<std::uint64_t> partial_file_size(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

// A partial file or marker that is not a regular file of its own was not written by a download:
// a link there goes (the link, never what it names), and so does a second name of another file,
// a pipe or a device. A folder stays, and the download then fails to open its file.
void remove_unless_own_file(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && (!S_ISREG(info.st_mode) || info.st_nlink > 1))
        ::unlink(path.c_str());
}

// A ring of pieces of up to 1 MiB that one thread fills in order and each of its consumers
// takes in the same order; a piece is filled again once every consumer is done with it.
// Stages wake each other seldom, since on a busy machine every wake-up may wait for a core:
// a filler that found the ring full sleeps until half of it is free again, and a consumer is
// woken only when it waits for the next piece. The ring is deep enough for a stage to be off
// its core for a while without the others running dry.
class PieceRing {
public:
    struct Piece {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };

    PieceRing(std::size_t slots, std::size_t consumers) : pieces_(slots), consumers_(consumers) {}

    // The filler's next piece, empty; waits while the ring is full. Nothing once closed.
    Piece* fill()
    {
        std::unique_lock lock(mutex_);
        if (produced_ - least_taken() == pieces_.size()) {
            wake_filler_at_ = produced_ - pieces_.size() / 2;
            while (!closed_ && least_taken() < wake_filler_at_) {
                filler_waiting_ = true;
                space_.wait(lock);
            }
            filler_waiting_ = false;
        }
        if (closed_) return nullptr;
        auto& piece = pieces_[produced_ % pieces_.size()];
        // Memory is taken as pieces are first used, so a small download holds little.
        if (!piece.bytes) piece.bytes = std::make_unique_for_overwrite<char[]>(PIECE_BYTES);
        piece.size = 0;
        return &piece;
    }

    // The piece fill() gave goes to every consumer.
    void hand_over()
    {
        bool wake[MAX_CONSUMERS] = {};
        {
            std::lock_guard lock(mutex_);
            ++produced_;
            for (std::size_t consumer = 0; consumer < consumers_; ++consumer)
                wake[consumer] = std::exchange(consumer_waiting_[consumer], false);
        }
        for (std::size_t consumer = 0; consumer < consumers_; ++consumer)
            if (wake[consumer]) ready_[consumer].notify_one();
    }

    // Waits until every consumer is done with every piece handed over, or the ring is closed.
    void drain()
    {
        std::unique_lock lock(mutex_);
        wake_filler_at_ = produced_;
        while (!closed_ && least_taken() < wake_filler_at_) {
            filler_waiting_ = true;
            space_.wait(lock);
        }
        filler_waiting_ = false;
    }

    // The consumer's next piece, waiting for it; nothing once the ring is closed and the
    // consumer has had every piece handed over before.
    const Piece* take(std::size_t consumer)
    {
        std::unique_lock lock(mutex_);
        while (taken_[consumer] == produced_ && !closed_) {
            consumer_waiting_[consumer] = true;
            ready_[consumer].wait(lock);
        }
        consumer_waiting_[consumer] = false;
        if (taken_[consumer] == produced_) return nullptr;
        return &pieces_[taken_[consumer] % pieces_.size()];
    }

    // The consumer is done with the piece take() gave.
    void release(std::size_t consumer)
    {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            ++taken_[consumer];
            wake = filler_waiting_ && least_taken() >= wake_filler_at_;
            if (wake) filler_waiting_ = false;
        }
        if (wake) space_.notify_one();
    }

    // No piece is handed over any more; the consumers still get those that were.
    void close()
    {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        space_.notify_all();
        for (auto& ready : ready_) ready.notify_all();
    }

private:
    static constexpr std::size_t MAX_CONSUMERS = 2;

    std::uint64_t least_taken() const
    {
        return *std::min_element(taken_, taken_ + consumers_);
    }

    std::vector<Piece> pieces_;
    const std::size_t consumers_;
    std::mutex mutex_;
    std::condition_variable space_;
    std::condition_variable ready_[MAX_CONSUMERS];
    std::uint64_t produced_ = 0;
    std::uint64_t taken_[MAX_CONSUMERS] = {};
    std::uint64_t wake_filler_at_ = 0;
    bool filler_waiting_ = false;
    bool consumer_waiting_[MAX_CONSUMERS] = {};
    bool closed_ = false;
};

// Hashes the partial file by reading it back from the disk in order, from its start up to the
// length its writer has published, and waits there for more. So a kept part is hashed while the
// rest of the file arrives, and the digest holds only bytes that were read from the disk. One
// thread reads ahead while another hashes, so neither the disk nor the digest waits for the other.
class PartFileHasher {
public:
    // The file holds `written` bytes now. A file that cannot be opened fails at its first byte.
    PartFileHasher(const fs::path& path, std::uint64_t written)
        : fd_(open_partial_file(path, O_RDONLY)), written_(written)
    {
        if (fd_ < 0) {
            failed_ = true;
            hasher_done_ = true;
            return;
        }
        (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        hasher_ = std::thread([this] { hash_pieces(); });
        reader_ = std::thread([this] { read_pieces(); });
    }

    // Stops after the read under way; what was hashed is dropped.
    ~PartFileHasher()
    {
        stop();
        if (fd_ >= 0) ::close(fd_);
    }

    PartFileHasher(const PartFileHasher&) = delete;
    PartFileHasher& operator=(const PartFileHasher&) = delete;

    // The file now holds this many bytes; called once they are written.
    void publish(std::uint64_t written)
    {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            written_ = written;
            wake = std::exchange(reader_waiting_, false);
        }
        if (wake) length_changed_.notify_one();
    }

    // A read failed or found the file shorter than published: the digest stops short.
    bool failed() const { return failed_; }

    // Waits until every published byte is hashed or a read stopped early, and gives the bytes
    // hashed and their digest; nothing when keep_going turns false first.
    std::optional<PartialHash> finish(const std::function<bool()>& keep_going)
    {
        {
            std::unique_lock lock(mutex_);
            while (!hasher_done_ && hashed_ < written_) {
                if (!keep_going()) return std::nullopt;
                finish_waiting_ = true;
                hashed_all_.wait_for(lock, FINISH_POLL);
            }
            finish_waiting_ = false;
        }
        stop();
        return PartialHash{hashed_, std::move(digest_)};
    }

private:
    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        length_changed_.notify_all();
        ring_.close();
        if (reader_.joinable()) reader_.join();
        if (hasher_.joinable()) hasher_.join();
    }

    void read_pieces()
    {
        std::uint64_t offset = 0;
        std::uint64_t advised = 0;
        while (true) {
            std::uint64_t published = 0;
            {
                std::unique_lock lock(mutex_);
                while (!stopping_ && offset == written_) {
                    reader_waiting_ = true;
                    length_changed_.wait(lock);
                }
                reader_waiting_ = false;
                if (stopping_) break;
                published = written_;
            }
            // Several reads in flight bring a cold kept part off the disk at the disk's speed,
            // not one read-ahead window at a time.
            if (offset + READ_AHEAD_BYTES / 2 >= advised && advised < published) {
                (void)::posix_fadvise(fd_, static_cast<off_t>(advised), static_cast<off_t>(READ_AHEAD_BYTES),
                                      POSIX_FADV_WILLNEED);
                advised += READ_AHEAD_BYTES;
            }
            auto* piece = ring_.fill();
            if (!piece) break;
            auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE_BYTES, published - offset));
            ssize_t got = 0;
            do {
                got = ::read(fd_, piece->bytes.get(), wanted);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                failed_ = true;
                break;
            }
            piece->size = static_cast<std::size_t>(got);
            offset += piece->size;
            ring_.hand_over();
        }
        // The hasher takes what was read before it ends.
        ring_.close();
    }

    void hash_pieces()
    {
        while (const auto* piece = ring_.take(0)) {
            digest_.update(std::string_view(piece->bytes.get(), piece->size));
            bool wake = false;
            {
                std::lock_guard lock(mutex_);
                hashed_ += piece->size;
                wake = finish_waiting_ && hashed_ == written_;
            }
            ring_.release(0);
            if (wake) hashed_all_.notify_one();
        }
        {
            std::lock_guard lock(mutex_);
            hasher_done_ = true;
        }
        hashed_all_.notify_one();
    }

    static constexpr auto FINISH_POLL = std::chrono::milliseconds(50);
    static constexpr std::size_t RING_PIECES = 8;
    static constexpr std::uint64_t READ_AHEAD_BYTES = 64 * PIECE_BYTES;

    int fd_;
    PieceRing ring_{RING_PIECES, 1};
    std::mutex mutex_;
    std::condition_variable length_changed_;  // the reader waits on it for more bytes
    std::condition_variable hashed_all_;      // finish() waits on it
    std::uint64_t written_;
    std::uint64_t hashed_ = 0;  // written by the hasher under mutex_
    Sha256 digest_;             // the hasher's until it has stopped
    std::atomic<bool> failed_{false};
    bool hasher_done_ = false;
    bool reader_waiting_ = false;
    bool finish_waiting_ = false;
    bool stopping_ = false;
    std::thread hasher_;
    std::thread reader_;
};

// The partial file behind write buffers of 1 MiB, and the digest of what goes into it.
// Full buffers are written by one thread and hashed by another, so the network, the disk
// and the digest never wait for each other; a write failure shows at the next write or flush.
// Appending behind a kept part, it hands each written length to that part's hasher instead.
class PartWriter {
public:
    enum class Start { Append, Empty };

    static Result<std::unique_ptr<PartWriter>> open(const fs::path& path, Start start, Sha256& digest)
    {
        int fd = open_partial_file(path, O_WRONLY | (start == Start::Append ? O_APPEND : O_CREAT | O_TRUNC));
        if (fd < 0) return std::unexpected(io_app_error(system_error_text(errno)));
        return std::unique_ptr<PartWriter>(new PartWriter(fd, &digest, nullptr, 0));
    }

    // Appends to a file of `length` bytes whose digest the hasher takes by reading it back.
    static Result<std::unique_ptr<PartWriter>> open_read_back(const fs::path& path, std::uint64_t length,
                                                              PartFileHasher& hasher)
    {
        int fd = open_partial_file(path, O_WRONLY | O_APPEND);
        if (fd < 0) return std::unexpected(io_app_error(system_error_text(errno)));
        return std::unique_ptr<PartWriter>(new PartWriter(fd, nullptr, &hasher, length));
    }

    // Writes and hashes what was handed over; bytes still in the buffer are dropped.
    ~PartWriter()
    {
        ring_.close();
        writer_.join();
        if (hasher_.joinable()) hasher_.join();
        ::close(fd_);
    }

    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    Result<void> write(std::string_view bytes)
    {
        while (!bytes.empty()) {
            if (!filling_) filling_ = ring_.fill();
            auto taken = std::min(PIECE_BYTES - filling_->size, bytes.size());
            std::memcpy(filling_->bytes.get() + filling_->size, bytes.data(), taken);
            filling_->size += taken;
            bytes.remove_prefix(taken);
            if (filling_->size == PIECE_BYTES) hand_over();
        }
        return failure();
    }

    // Waits until every byte given so far is in the file and in the digest.
    Result<void> flush()
    {
        if (filling_ && filling_->size != 0) hand_over();
        ring_.drain();
        return failure();
    }

private:
    PartWriter(int fd, Sha256* digest, PartFileHasher* read_back, std::uint64_t length)
        : fd_(fd), digest_(digest), read_back_(read_back), written_(length), ring_(RING_PIECES, digest ? 2 : 1)
    {
        writer_ = std::thread([this] {
            while (const auto* piece = ring_.take(WRITER)) {
                write_all(std::string_view(piece->bytes.get(), piece->size));
                ring_.release(WRITER);
            }
        });
        if (digest_)
            hasher_ = std::thread([this] {
                while (const auto* piece = ring_.take(HASHER)) {
                    digest_->update(std::string_view(piece->bytes.get(), piece->size));
                    ring_.release(HASHER);
                }
            });
    }

    void hand_over()
    {
        ring_.hand_over();
        filling_ = nullptr;
    }

    Result<void> failure()
    {
        if (!failed_.load(std::memory_order_acquire)) return {};
        std::lock_guard lock(failure_mutex_);
        return std::unexpected(*failure_);
    }

    void write_all(std::string_view bytes)
    {
        if (failed_.load(std::memory_order_relaxed)) return;
        if (auto written = write_to_descriptor(fd_, bytes); !written) {
            {
                std::lock_guard lock(failure_mutex_);
                failure_ = io_app_error(system_error_text(written.error()));
            }
            failed_.store(true, std::memory_order_release);
            return;
        }
        written_ += bytes.size();
        if (read_back_) read_back_->publish(written_);
    }

    static constexpr std::size_t RING_PIECES = 16;
    static constexpr std::size_t WRITER = 0;
    static constexpr std::size_t HASHER = 1;

    int fd_;
    Sha256* digest_;              // hashed as written; none when read back
    PartFileHasher* read_back_;   // told each length written; none when hashed as written
    std::uint64_t written_;       // the writer thread's
    PieceRing ring_;
    PieceRing::Piece* filling_ = nullptr;  // only the calling thread's
    std::atomic<bool> failed_{false};
    std::mutex failure_mutex_;
    std::optional<AppError> failure_;  // set once, before failed_
    std::thread writer_;
    std::thread hasher_;
};

// What the build promises about its file.
struct Expectations {
    std::uint64_t size = 0;
    std::string sha256;
};

Expectations expectations_of(const nlohmann::json& build)
{
    Expectations expected;
    if (const auto* size = json_member(build, "size")) expected.size = json_as_u64(*size).value_or(0);
    if (auto digest = json_string_member(build, "sha256")) expected.sha256 = ascii_lower(*digest);
    return expected;
}

nlohmann::json marker_for(const nlohmann::json& build, const Expectations& expected)
{
    const auto* id = json_member(build, "id");
    return nlohmann::json{{"build_id", id ? *id : nlohmann::json(nullptr)},
                          {"sha256", expected.sha256},
                          {"size", expected.size}};
}

std::string marker_text(const nlohmann::json& build, const Expectations& expected)
{
    const auto* id = json_member(build, "id");
    nlohmann::ordered_json marker;
    marker["build_id"] = id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
    marker["sha256"] = expected.sha256;
    marker["size"] = expected.size;
    return dump_json(marker);
}

// Compared as text of sorted JSON, so 42 and 42.0 differ while order and spacing do not.
bool marker_matches(const fs::path& marker_path, const nlohmann::json& marker)
{
    auto stored = read_json_file(marker_path);
    return stored && dump_json(*stored) == dump_json(marker);
}

std::vector<std::string> candidate_urls(const nlohmann::json& build)
{
    std::vector<std::string> urls;
    for (const char* key : {"download_url", "url"}) {
        auto url = json_string_member(build, key);
        if (url && !url->empty() && std::ranges::find(urls, *url) == urls.end()) urls.push_back(*url);
    }
    return urls;
}

std::optional<std::uint64_t> content_range_start(const HttpResponseHead& head)
{
    auto range = head.header("content-range");
    if (!range) return std::nullopt;
    std::string_view text = trim_white_space(*range);
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    std::uint64_t start = 0;
    std::size_t digits = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        if (start > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        start = start * 10 + static_cast<std::uint64_t>(c - '0');
        ++digits;
    }
    if (digits == 0 || digits >= text.size() || text[digits] != '-') return std::nullopt;
    return start;
}

// The run's working state: the bytes known to be in the partial file and their digest.
struct RunState {
    const AppHandle& app;
    const DownloadJob& job;
    const fs::path& part;
    Expectations expected;
    std::uint64_t count = 0;   // bytes in the partial file: the next write continues after them
    std::uint64_t hashed = 0;  // the leading bytes the digest covers: none or all of them
    Sha256 digest;
    bool verifying_reported = false;  // since the last transfer ended

    void start_over()
    {
        count = 0;
        hashed = 0;
        digest = Sha256();
        verifying_reported = false;
    }
};

AppError size_mismatch_error()
{
    return AppError{"size_mismatch", "Download was incomplete. Try again.", 0};
}

// Takes the bytes a read of the partial file hashed as the run's state. A read that stopped
// early leaves bytes behind the hashed ones: they are cut off, so the next write continues
// exactly after what the digest covers.
void keep_hashed_prefix(RunState& run, PartialHash hashed)
{
    run.verifying_reported = false;
    run.count = hashed.count;
    run.hashed = hashed.count;
    run.digest = std::move(hashed.digest);

    auto on_disk = partial_file_size(run.part);
    if (!on_disk || *on_disk == run.count) return;
    int fd = open_partial_file(run.part, O_WRONLY);
    bool cut = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(run.count)) == 0;
    if (fd >= 0) ::close(fd);
    if (!cut) {
        std::error_code ignored;
        fs::remove(run.part, ignored);
        run.start_over();
    }
}

// Hashes what the partial file holds on the blocking pool and takes it as the run's state.
void take_partial_file(RunState& run)
{
    auto promise = std::make_shared<std::promise<PartialHash>>();
    auto future = promise->get_future();
    run.app.runtime->spawn_blocking([promise, part = run.part] { promise->set_value(hash_partial_file(part)); });
    PartialHash hashed;
    try {
        hashed = future.get();
    } catch (const std::future_error&) {
        hashed = PartialHash{};
    }
    keep_hashed_prefix(run, std::move(hashed));
}

// Takes the partial file's length as the run's count, its digest still to be read from the disk.
void take_partial_length(RunState& run)
{
    auto on_disk = partial_file_size(run.part);
    run.start_over();
    if (on_disk) run.count = *on_disk;
}

// Sets the entry to "verifying" with the run's count, once until the run fetches again.
void report_verifying(RunState& run)
{
    if (run.verifying_reported) return;
    run.verifying_reported = true;
    auto entry = patch_download_entry(*run.app.state, run.job.slug, [&](DownloadProgress& e) {
        e.phase = download_phase::VERIFYING;
        e.downloaded = run.count;
        e.bps = 0;
    });
    if (entry) emit_download_progress(run.app, *entry);
}

// Why a transfer was stopped from this side.
enum class Stop { None, Cancelled, Paused, Failed, StartOver, ReadBackFailed };

Result<DownloadOutcome> stop_for_flags(PartWriter& writer, const DownloadControl& control)
{
    if (control.cancelled) {
        (void)writer.flush();
        return DownloadOutcome::Cancelled;
    }
    if (auto flushed = writer.flush(); !flushed) return std::unexpected(flushed.error());
    return DownloadOutcome::Paused;
}

bool token_may_go_to(const AppState& state, const std::string& url)
{
    auto base = effective_api_base(state);
    auto download_host = url_host(url);
    auto api_host = url_host(base);
    if (!download_host || !api_host || *download_host != *api_host) return false;
    auto download = parse_url(url);
    auto api = parse_url(base);
    // Over plain http only when the store itself is reached that way.
    return download && api && (download->scheme == "https" || api->scheme == "http");
}

Result<DownloadOutcome> http_attempt(RunState& run, const std::string& url)
{
    auto& state = *run.app.state;
    const auto& control = *run.job.control;
    bool may_start_over = true;

    while (true) {
        HttpRequest request;
        request.url = url;
        request.headers.emplace_back("Accept-Encoding", "identity");
        if (run.count > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(run.count) + "-");
        if (token_may_go_to(state, url))
            if (auto token = stored_token(state)) request.headers.emplace_back("Authorization", "Bearer " + *token);
        request.keep_going = [&control] { return !control.cancelled && !control.paused; };

        // A kept part is read back and hashed while the rest arrives, not before the rest is asked for.
        std::unique_ptr<PartFileHasher> read_back;
        if (run.hashed != run.count) read_back = std::make_unique<PartFileHasher>(run.part, run.count);
        // Declared after the hasher it publishes to, so it is gone first.
        std::unique_ptr<PartWriter> writer;
        std::optional<AppError> failure;
        std::optional<DownloadOutcome> early;
        Stop stop = Stop::None;
        std::uint64_t total = 0;
        ProgressMeter meter;

        auto on_head = [&](const HttpResponseHead& head) -> bool {
            auto status = head.status;
            bool append = false;
            if (status == 206 && run.count > 0) {
                if (content_range_start(head) != run.count) {
                    // Bytes from another offset would corrupt the file: fetch it whole instead.
                    stop = Stop::StartOver;
                    return false;
                }
                append = true;
            } else if (status >= 200 && status <= 299) {
                // The whole file comes again: the kept part and its reading are dropped.
                read_back.reset();
                run.start_over();
            } else if (status == 416 && run.expected.size != 0 && run.expected.size == run.count) {
                early = DownloadOutcome::Completed;
                return false;
            } else if (status == 416 && run.count > 0) {
                // The server finds the range past the end: the partial file is no good.
                stop = Stop::StartOver;
                return false;
            } else {
                failure = AppError{"download_failed", "Download failed (HTTP " + std::to_string(status) + ")", status};
                return false;
            }
            auto opened = read_back ? PartWriter::open_read_back(run.part, run.count, *read_back)
                                    : PartWriter::open(run.part, append ? PartWriter::Start::Append : PartWriter::Start::Empty,
                                                       run.digest);
            if (!opened) {
                failure = opened.error();
                return false;
            }
            writer = std::move(*opened);
            if (run.expected.size != 0) {
                total = run.expected.size;
            } else if (head.content_length) {
                total = *head.content_length + run.count;
            }
            meter = ProgressMeter{run.count, 0, run.app.clock->now()};
            return true;
        };

        auto on_chunk = [&](std::string_view chunk) -> bool {
            if (control.cancelled) {
                stop = Stop::Cancelled;
                return false;
            }
            if (control.paused) {
                stop = Stop::Paused;
                return false;
            }
            if (read_back && read_back->failed()) {
                stop = Stop::ReadBackFailed;
                return false;
            }
            if (run.expected.size != 0 && chunk.size() > run.expected.size - run.count) {
                failure = size_mismatch_error();
                stop = Stop::Failed;
                return false;
            }
            if (auto written = writer->write(chunk); !written) {
                failure = written.error();
                stop = Stop::Failed;
                return false;
            }
            run.count += chunk.size();
            report_download_progress(meter, run.app, run.job.slug, run.count, total);
            return true;
        };

        // Every byte is in the file: the digest is the read-back's, unless a read stopped it short;
        // then the file is cut back to what it hashed and the rest is asked for again.
        enum class Settled { Hashed, CutShort, Stopped };
        auto settle_read_back = [&]() -> Settled {
            if (!read_back) {
                run.hashed = run.count;
                return Settled::Hashed;
            }
            // What is left is reading the file back, which a slow disk can make long.
            if (!read_back->failed()) report_verifying(run);
            auto hashed = read_back->finish(request.keep_going);
            if (!hashed) return Settled::Stopped;
            read_back.reset();
            if (hashed->count == run.count) {
                run.hashed = run.count;
                run.digest = std::move(hashed->digest);
                return Settled::Hashed;
            }
            keep_hashed_prefix(run, std::move(*hashed));
            return Settled::CutShort;
        };
        auto stopped_by_flags = [&] { return control.cancelled ? DownloadOutcome::Cancelled : DownloadOutcome::Paused; };

        auto result = state.download_http->stream(request, on_head, on_chunk);
        if (early) {
            auto settled = settle_read_back();
            if (settled == Settled::Stopped) return stopped_by_flags();
            if (settled == Settled::CutShort) continue;
            return *early;
        }

        if (stop == Stop::ReadBackFailed) {
            // The bytes after the failed read are asked for again; those still buffered go with them.
            writer.reset();
            if (settle_read_back() == Settled::Stopped) return stopped_by_flags();
            continue;
        }
        if (stop == Stop::StartOver) {
            writer.reset();
            read_back.reset();
            if (!may_start_over)
                return std::unexpected(AppError{"download_failed", "Download failed (HTTP " +
                                                                       std::to_string(result ? result->status : 0) + ")",
                                                0});
            may_start_over = false;
            std::error_code ignored;
            fs::remove(run.part, ignored);
            run.start_over();
            continue;
        }
        if (stop == Stop::Cancelled || stop == Stop::Paused ||
            (!result && result.error().kind == HttpFailure::Aborted && !failure && writer)) {
            return stop_for_flags(*writer, control);
        }
        if (failure) {
            if (writer) (void)writer->flush();
            if (failure->code == "size_mismatch") {
                writer.reset();
                std::error_code ignored;
                fs::remove(run.part, ignored);
            }
            return std::unexpected(*failure);
        }
        if (!result) {
            const auto& error = result.error();
            if (!writer) {
                if (error.kind == HttpFailure::Aborted && (control.cancelled || control.paused)) return stopped_by_flags();
                return std::unexpected(AppError{"download_failed", "Download failed: " + network_error_text(error), 0});
            }
            (void)writer->flush();
            return std::unexpected(
                AppError{"download_failed", "Download interrupted: " + network_error_text(error), 0});
        }
        if (!writer) {
            // A body-less answer that opened nothing: the head handler saw no head at all.
            return std::unexpected(AppError{"download_failed", "Download failed: network error", 0});
        }
        if (auto flushed = writer->flush(); !flushed) return std::unexpected(flushed.error());
        auto settled = settle_read_back();
        if (settled == Settled::Stopped) return stopped_by_flags();
        if (settled == Settled::CutShort) continue;
        return DownloadOutcome::Completed;
    }
}

// Copies a file of the offline fixtures folder in small timed steps, so progress moves.
Result<DownloadOutcome> fixture_attempt(RunState& run, std::string_view rest)
{
    auto& state = *run.app.state;
    const auto& control = *run.job.control;
    if (!state.fixtures_dir) return std::unexpected(AppError{"download_failed", "fixtures disabled", 0});

    auto bad_path = [] { return std::unexpected(AppError{"download_failed", "bad fixture path", 0}); };
    if (rest.empty() || rest.find("..") != std::string_view::npos || rest.find('\0') != std::string_view::npos ||
        rest.front() == '/')
        return bad_path();
    std::error_code error;
    auto folder = fs::weakly_canonical(*state.fixtures_dir, error);
    auto source = error ? fs::path() : fs::weakly_canonical(*state.fixtures_dir / fs::path(rest), error);
    // A link inside the folder may still lead out of it.
    auto inside = source.lexically_relative(folder);
    if (error || inside.empty() || *inside.begin() == "..") return bad_path();

    auto bytes = read_file_bytes(source);
    if (!bytes) {
        std::error_code open_error(ENOENT, std::generic_category());
        if (fs::exists(source, error)) open_error = std::error_code(EIO, std::generic_category());
        return std::unexpected(AppError{"download_failed", "fixture: " + open_error.message(), 0});
    }

    if (run.hashed != run.count) take_partial_file(run);
    std::uint64_t length = bytes->size();
    std::uint64_t start = std::min(run.count, length);
    if (start == 0) run.start_over();
    auto opened = PartWriter::open(run.part, start == 0 ? PartWriter::Start::Empty : PartWriter::Start::Append, run.digest);
    if (!opened) return std::unexpected(opened.error());
    auto& writer = **opened;

    std::uint64_t step = std::max<std::uint64_t>(length / 60, 1);
    ProgressMeter meter{run.count, 0, run.app.clock->now()};
    while (start < length) {
        if (control.cancelled) return DownloadOutcome::Cancelled;
        if (control.paused) return stop_for_flags(writer, control);
        auto end = std::min(start + step, length);
        std::string_view piece(bytes->data() + start, end - start);
        if (auto written = writer.write(piece); !written) return std::unexpected(written.error());
        run.count += end - start;
        start = end;
        report_download_progress(meter, run.app, run.job.slug, run.count, length);
        run.app.clock->sleep_for(FIXTURE_STEP_PAUSE);
    }
    if (auto flushed = writer.flush(); !flushed) return std::unexpected(flushed.error());
    run.hashed = run.count;
    return DownloadOutcome::Completed;
}

Result<DownloadOutcome> verify(RunState& run)
{
    if (run.hashed != run.count) {
        std::fprintf(stderr, "download of %s: verified with %llu of %llu bytes hashed\n", run.job.slug.c_str(),
                     static_cast<unsigned long long>(run.hashed), static_cast<unsigned long long>(run.count));
        std::abort();
    }
    report_verifying(run);

    std::error_code error;
    auto on_disk = partial_file_size(run.part);
    bool size_differs = run.expected.size != 0 && run.expected.size != run.count;
    // The digest covers the counted bytes; a file of another length would be installed unchecked.
    if (size_differs || on_disk != run.count) {
        fs::remove(run.part, error);
        return std::unexpected(size_mismatch_error());
    }
    if (!run.expected.sha256.empty() && run.digest.hex() != run.expected.sha256) {
        fs::remove(run.part, error);
        fs::remove(partial_marker_path(run.part), error);
        return std::unexpected(checksum_mismatch_error());
    }
    return DownloadOutcome::Completed;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new())
{
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(context_);
}

Sha256::Sha256(const Sha256& other) : context_(EVP_MD_CTX_new())
{
    if (!context_ || EVP_MD_CTX_copy_ex(context_, other.context_) != 1) std::abort();
}

Sha256& Sha256::operator=(const Sha256& other)
{
    if (this != &other && EVP_MD_CTX_copy_ex(context_, other.context_) != 1) std::abort();
    return *this;
}

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, EVP_MD_CTX_new())) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept
{
    std::swap(context_, other.context_);
    return *this;
}

void Sha256::update(std::string_view bytes)
{
    if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::hex() const
{
    Sha256 copy(*this);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(copy.context_, digest, &length) != 1) std::abort();
    return to_hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

PartialHash hash_partial_file(const fs::path& path)
{
    PartialHash hashed;
    int fd = open_partial_file(path, O_RDONLY);
    if (fd < 0) return hashed;
    std::string buffer(PIECE_BYTES, '\0');
    while (true) {
        auto got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        hashed.digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        hashed.count += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    return hashed;
}

void report_download_progress(ProgressMeter& meter, const AppHandle& app, std::string_view slug, std::uint64_t count,
                              std::uint64_t total)
{
    auto now = app.clock->now();
    if (now < meter.last_time || now - meter.last_time < REPORT_INTERVAL) return;
    double seconds = std::chrono::duration<double>(now - meter.last_time).count();
    double moved = count > meter.last_bytes ? static_cast<double>(count - meter.last_bytes) : 0.0;
    double sample = moved / seconds;
    meter.rate = meter.rate == 0 ? sample : 0.3 * sample + 0.7 * meter.rate;
    meter.last_time = now;
    meter.last_bytes = count;

    std::uint64_t bps = 0;
    if (meter.rate >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        bps = std::numeric_limits<std::uint64_t>::max();
    } else if (meter.rate > 0) {
        bps = static_cast<std::uint64_t>(meter.rate);
    }
    auto entry = patch_download_entry(*app.state, slug, [&](DownloadProgress& e) {
        e.phase = download_phase::DOWNLOADING;
        e.downloaded = count;
        if (total != 0) e.total = total;
        e.bps = bps;
    });
    if (entry) emit_download_progress(app, *entry);
}

std::optional<std::string> url_host(std::string_view url)
{
    auto parsed = parse_url(url);
    if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
    return ascii_lower(*parsed->host);
}

std::string network_error_text(const HttpError& error)
{
    if (error.timed_out || error.kind == HttpFailure::Timeout) return "timed out";
    if (error.kind == HttpFailure::Connect) return "can't connect";
    return "network error";
}

AppError checksum_mismatch_error()
{
    return AppError{"checksum_mismatch", "Downloaded file failed verification (sha256). Try again.", 0};
}

Result<DownloadOutcome> download_build(const AppHandle& app, const DownloadJob& job, const fs::path& part_path)
{
    RunState run{app, job, part_path, expectations_of(job.build), 0, 0, Sha256(), false};

    auto marker_path = partial_marker_path(part_path);
    auto marker = marker_for(job.build, run.expected);
    std::error_code ignored;
    remove_unless_own_file(part_path);
    remove_unless_own_file(marker_path);
    // A marker that already names this build stays as it is: rewriting it waits for the disk.
    if (!marker_matches(marker_path, marker)) {
        fs::remove(part_path, ignored);
        (void)write_atomic(marker_path, marker_text(job.build, run.expected));
    }

    take_partial_length(run);

    if (run.expected.size != 0) {
        if (run.count > run.expected.size) {
            fs::remove(part_path, ignored);
            run.start_over();
        }
        // Nothing to fetch: only the hashing is left.
        if (run.count == run.expected.size) take_partial_file(run);
        if (run.count == run.expected.size) return verify(run);
    }

    auto urls = candidate_urls(job.build);
    if (urls.empty()) return std::unexpected(AppError{"no_url", "This build has no download link", 0});

    std::optional<AppError> last_error;
    for (std::size_t index = 0; index < urls.size(); ++index) {
        const auto& url = urls[index];
        auto attempt = std::string_view(url).starts_with(FIXTURE_SCHEME)
                           ? fixture_attempt(run, std::string_view(url).substr(FIXTURE_SCHEME.size()))
                           : http_attempt(run, url);
        if (attempt) {
            if (*attempt != DownloadOutcome::Completed) return *attempt;
            return verify(run);
        }
        last_error = attempt.error();
        if (index + 1 < urls.size()) take_partial_length(run);
    }
    return std::unexpected(*last_error);
}

}  // namespace tolvane
