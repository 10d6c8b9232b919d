#include "shell/single_instance.h"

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
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_error(folder.string()));
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(errno_error(folder.string()));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        return fail("io", folder.string() + " is not a private folder of this user");
    return {};
}

bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// One connection's message, or nothing when the peer is another user, too slow or too long.
std::optional<std::string> read_message(int fd)
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + HAND_OVER_READ_TIME;
    std::string message;
    char buffer[4096];
    for (;;) {
        if (!wait_readable(fd, deadline)) return std::nullopt;
        auto got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        if (got == 0) return message;
        message.append(buffer, static_cast<std::size_t>(got));
        if (message.size() > MAX_HAND_OVER_BYTES) return std::nullopt;
    }
}

}  // namespace

std::string hand_over_json(const HandOver& hand_over)
{
    return dump_json(nlohmann::json{{"cwd", hand_over.cwd}, {"args", hand_over.args}});
}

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

InstanceLock::InstanceLock(int lock_fd, int listen_fd)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

InstanceLock::~InstanceLock()
{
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
    thread_ = std::thread([this, receive = std::move(receive)] { listen_loop(receive); });
}

void InstanceLock::listen_loop(std::function<void(HandOver)> receive)
{
    for (;;) {
        pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents) return;
        if (!(entries[0].revents & POLLIN)) continue;
        int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        auto message = read_message(connection);
        ::close(connection);
        if (!message) continue;
        if (auto hand_over = parse_hand_over(*message)) receive(std::move(*hand_over));
    }
}

Result<std::optional<std::unique_ptr<InstanceLock>>> acquire_instance_lock(const fs::path& folder)
{
    if (auto ready = ensure_private_folder(folder); !ready) return std::unexpected(ready.error());
    auto address = socket_address(folder);
    if (!address) return fail("io", "The instance folder's path is too long: " + folder.string());

    int lock_fd = ::open((folder / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return std::unexpected(errno_error("instance lock"));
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
    return std::optional<std::unique_ptr<InstanceLock>>{std::make_unique<InstanceLock>(lock_fd, listen_fd)};
}

bool send_hand_over(const fs::path& folder, const HandOver& hand_over)
{
    auto address = socket_address(folder);
    if (!address) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    bool sent = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
        auto message = hand_over_json(hand_over);
        std::size_t done = 0;
        while (done < message.size()) {
            auto wrote = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) break;
            done += static_cast<std::size_t>(wrote);
        }
        sent = done == message.size();
    }
    ::close(fd);
    return sent;
}

}  // namespace tolvane
