#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "state/app_error.h"

namespace tolvane {

// A later launch's hand-over: its working folder and its whole command line.
struct HandOver {
    std::string cwd;
    std::vector<std::string> args;
};

inline constexpr std::size_t MAX_HAND_OVER_BYTES = 64 * 1024;
inline constexpr std::chrono::milliseconds HAND_OVER_READ_TIME{2000};
// Connections the listener reads at once; past this the oldest is dropped.
inline constexpr std::size_t MAX_PENDING_HAND_OVERS = 32;
// How long a later launch keeps trying to reach the holder, and its pause between tries.
inline constexpr std::chrono::milliseconds HAND_OVER_RETRY_TIME{1000};
inline constexpr std::chrono::milliseconds HAND_OVER_RETRY_PAUSE{100};

// The message a later launch sends; nothing when the text is not one.
std::string hand_over_json(const HandOver& hand_over);
std::optional<HandOver> parse_hand_over(std::string_view text);

// The lock and listening socket of the running instance. Every descriptor is close-on-exec,
// so a started game never holds them.
class InstanceLock {
public:
    InstanceLock(int lock_fd, int listen_fd);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Accepts hand-overs on a thread of its own: only peers of the same user, at most
    // MAX_HAND_OVER_BYTES each, each read within HAND_OVER_READ_TIME, all connections read
    // together. `receive` runs on that thread.
    void start_listening(std::function<void(HandOver)> receive);

private:
    void listen_loop(std::function<void(HandOver)> receive);

    int lock_fd_;
    int listen_fd_;
    int stop_fd_;
    std::thread thread_;
};

// Takes the exclusive lock in `folder` (created 0700 when missing; refused when it is not a
// private folder of this user) and, when it is free, listens on the hand-over socket there.
// Nothing when another instance holds the lock.
Result<std::optional<std::unique_ptr<InstanceLock>>> acquire_instance_lock(const std::filesystem::path& folder);

// The first of the folders where the lock could be looked at decides: `lock` is ours, or null
// when another instance holds it there. An error only when no folder was usable.
struct InstanceLockOutcome {
    std::filesystem::path folder;
    std::unique_ptr<InstanceLock> lock;
};
Result<InstanceLockOutcome> acquire_instance_lock_in_first(const std::vector<std::filesystem::path>& folders);

// Sends the hand-over to the instance that holds the lock, trying again for a short while;
// gives whether it was delivered.
bool send_hand_over(const std::filesystem::path& folder, const HandOver& hand_over,
                    std::chrono::milliseconds retry_for = HAND_OVER_RETRY_TIME);

}  // namespace tolvane
