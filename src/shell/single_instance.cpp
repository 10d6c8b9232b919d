/*
 * Keeps one launcher instance per user: the first process takes an exclusive flock on a lock file
 * in a private folder and listens on a Unix socket beside it. Any later process connects to that
 * socket and sends a JSON hand-over with its working folder and arguments, then closes. The
 * holder's listening thread polls the socket, a stop eventfd and every pending connection, reads
 * each message under its own deadline, and passes each one that parses to the receive callback on
 * that thread. The order is acquire_instance_lock, then start_listening; the destructor stops and
 * joins the thread before closing the descriptors.
 */
#include "shell/single_instance.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "state/json_text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOCK_FILE = "instance.lock";
constexpr const char* SOCKET_FILE = "instance.sock";

AppError errno_error(const std::string& what)
{
    return io_app_error(what + ": " + std::strerror(errno));
}

// sun_path must hold the path and its terminating NUL, so a path of sizeof(sun_path) bytes or more
// gives nothing rather than being cut short.
std::optional<sockaddr_un> socket_address(const fs::path& folder)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto path = (folder / SOCKET_FILE).string();
    if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// The folder must be ours alone: a real directory owned by this user with no access for others.
Result<void> ensure_private_folder(const fs::path& folder)
{
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    // An existing folder (EEXIST) is accepted here and checked below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_error(folder.string()));
    struct stat info{};
    // lstat, not stat: a symbolic link at the folder's path is not followed and fails the S_ISDIR
    // check.
    if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(errno_error(folder.string()));
    // 077 selects the group and other bits: mode 0755 leaves 055 and fails, while 0700 leaves 0.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        return fail("io", folder.string() + " is not a private folder of this user");
    return {};
}

bool is_same_user_peer(int fd)
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    // SO_PEERCRED reports the connecting process's credentials; a failed query counts as a foreign
    // peer.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
}

// One accepted connection whose message is still coming in.
struct PendingHandOver {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string message;
};

enum class ReadState { More, Complete, Failed };

// Takes what the peer has sent so far, without waiting.
ReadState read_available(PendingHandOver& pending)
{
    char buffer[4096];
    for (;;) {
        // MSG_DONTWAIT keeps the listening loop from blocking on one slow peer.
        auto got = ::recv(pending.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? ReadState::More : ReadState::Failed;
        }
        // Zero means the peer closed its end, which is how a sender marks the end of its message.
        if (got == 0) return ReadState::Complete;
        pending.message.append(buffer, static_cast<std::size_t>(got));
        // A message growing past MAX_HAND_OVER_BYTES fails the whole connection.
        if (pending.message.size() > MAX_HAND_OVER_BYTES) return ReadState::Failed;
    }
}

bool send_once(const fs::path& folder, const std::string& message)
{
    auto address = socket_address(folder);
    if (!address) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A two-second send timeout, so a holder that stops reading cannot hold the sending process
    // for good.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    bool sent = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
        std::size_t done = 0;
        while (done < message.size()) {
            // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE in this
            // process.
            auto wrote = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
            if (wrote < 0 && errno == EINTR) continue;
            // A timeout or any other error ends the attempt; it counts as sent only when every
            // byte went out.
            if (wrote <= 0) break;
            done += static_cast<std::size_t>(wrote);
        }
        sent = done == message.size();
    }
    ::close(fd);
    return sent;
}

}  // namespace

std::string hand_over_json(const HandOver& hand_over)
{
    return dump_json(nlohmann::json{{"cwd", hand_over.cwd}, {"args", hand_over.args}});
}

// Strict: a missing cwd, an args that is not an array, or any argument that is not a string
// rejects the whole message.
std::optional<HandOver> parse_hand_over(std::string_view text)
{
    auto value = parse_json_strict(text);
    if (!value) return std::nullopt;
    auto cwd = json_string_member(*value, "cwd");
    const auto* args = json_member(*value, "args");
    if (!cwd || !args || !args->is_array()) return std::nullopt;
    HandOver hand_over{*cwd, {}};
    for (const auto& arg : *args) {
        if (!arg.is_string()) return std::nullopt;
        hand_over.args.push_back(arg.get<std::string>());
    }
    return hand_over;
}

// The eventfd created here is the stop signal the listening thread polls; no thread runs until
// start_listening.
InstanceLock::InstanceLock(int lock_fd, int listen_fd)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

InstanceLock::~InstanceLock()
{
    // The thread is woken and joined before the descriptors it polls are closed; closing lock_fd_
    // last releases the flock.
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof(one));
        thread_.join();
    }
    ::close(stop_fd_);
    ::close(listen_fd_);
    ::close(lock_fd_);
}

void InstanceLock::start_listening(std::function<void(HandOver)> receive)
{
    // The thread uses this object, which the destructor's join keeps alive; receive runs on this
    // thread.
    thread_ = std::thread([this, receive = std::move(receive)] { listen_loop(receive); });
}

void InstanceLock::listen_loop(std::function<void(HandOver)> receive)
{
    // Every connection is served at once, each with its own deadline, so idle peers cannot
    // hold back a real hand-over.
    std::vector<PendingHandOver> pending;
    auto drop = [&](std::size_t index) {
        ::close(pending[index].fd);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
    };
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        // Walking backwards lets drop erase by index without shifting entries still to be visited.
        for (std::size_t index = pending.size(); index-- > 0;)
            if (pending[index].deadline <= now) drop(index);

        // Slots 0 and 1 are fixed, so pending connection i sits at slot i + 2; the backwards read
        // loop below keeps that mapping while it drops entries.
        std::vector<pollfd> entries = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        for (const auto& connection : pending) entries.push_back({connection.fd, POLLIN, 0});
        int wait_ms = -1;
        if (!pending.empty()) {
            auto soonest = std::ranges::min(pending, {}, &PendingHandOver::deadline).deadline;
            // Rounded up so the wake falls at or after the deadline: 1.2 ms left waits 2 ms, and
            // the next pass drops that peer.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - now).count();
            wait_ms = static_cast<int>(std::max<std::int64_t>(left, 0));
        }
        if (::poll(entries.data(), entries.size(), wait_ms) < 0) {
            if (errno == EINTR) continue;
            // A poll failure other than EINTR ends listening, just as the stop signal does.
            break;
        }
        if (entries[1].revents) break;

        for (std::size_t index = pending.size(); index-- > 0;) {
            if (!entries[index + 2].revents) continue;
            auto state = read_available(pending[index]);
            if (state == ReadState::More) continue;
            // The message is moved out before drop erases its entry; failed reads and messages
            // that do not parse are dropped without a word.
            auto message = std::move(pending[index].message);
            drop(index);
            if (state != ReadState::Complete) continue;
            if (auto hand_over = parse_hand_over(message)) receive(std::move(*hand_over));
        }

        if (entries[0].revents & POLLIN) {
            int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // A failed accept skips to the next pass of the loop.
            if (connection < 0) continue;
            if (!is_same_user_peer(connection)) {
                ::close(connection);
                continue;
            }
            // At the cap the oldest waiting peer makes room: it has had the longest to speak.
            if (pending.size() >= MAX_PENDING_HAND_OVERS) drop(0);
            pending.push_back({connection, std::chrono::steady_clock::now() + HAND_OVER_READ_TIME, {}});
        }
    }
    for (auto& connection : pending) ::close(connection.fd);
}

Result<std::optional<std::unique_ptr<InstanceLock>>> acquire_instance_lock(const fs::path& folder)
{
    if (auto ready = ensure_private_folder(folder); !ready) return std::unexpected(ready.error());
    auto address = socket_address(folder);
    if (!address) return fail("io", "The instance folder's path is too long: " + folder.string());

    int lock_fd = ::open((folder / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return std::unexpected(errno_error("instance lock"));
    // LOCK_NB: when another process holds the lock, EWOULDBLOCK comes back at once and the result
    // is an empty optional, meaning another instance is running. errno is saved because close may
    // change it.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        int cause = errno;
        ::close(lock_fd);
        if (cause == EWOULDBLOCK) return std::optional<std::unique_ptr<InstanceLock>>{};
        errno = cause;
        return std::unexpected(errno_error("instance lock"));
    }

    int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
        ::close(lock_fd);
        return std::unexpected(errno_error("instance socket"));
    }
    // We hold the lock, so a socket file left there is a dead instance's.
    ::unlink(address->sun_path);
    if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::listen(listen_fd, 8) != 0) {
        auto error = errno_error("instance socket");
        ::close(listen_fd);
        ::close(lock_fd);
        return std::unexpected(error);
    }
    // The socket already listens and connections queue in the backlog, but nothing accepts them
    // until start_listening.
    return std::optional<std::unique_ptr<InstanceLock>>{std::make_unique<InstanceLock>(lock_fd, listen_fd)};
}

bool send_hand_over(const fs::path& folder, const HandOver& hand_over, std::chrono::milliseconds retry_for)
{
    auto message = hand_over_json(hand_over);
    auto give_up = std::chrono::steady_clock::now() + retry_for;
    for (;;) {
        if (send_once(folder, message)) return true;
        // The holder may be between taking its lock and listening, or briefly swamped.
        if (std::chrono::steady_clock::now() + HAND_OVER_RETRY_PAUSE > give_up) return false;
        std::this_thread::sleep_for(HAND_OVER_RETRY_PAUSE);
    }
}

// The first folder whose attempt ends without error decides, even when another instance holds the
// lock there; the errors of the folders before it are joined with "; ", and an empty list gives
// its own text.
Result<InstanceLockOutcome> acquire_instance_lock_in_first(const std::vector<fs::path>& folders)
{
    std::string reasons;
    for (const auto& folder : folders) {
        auto attempt = acquire_instance_lock(folder);
        if (attempt) {
            InstanceLockOutcome outcome{folder, {}};
            if (*attempt) outcome.lock = std::move(**attempt);
            return outcome;
        }
        if (!reasons.empty()) reasons += "; ";
        reasons += attempt.error().message;
    }
    return fail("io", reasons.empty() ? std::string("No folder for the instance lock") : reasons);
}

}  // namespace tolvane
