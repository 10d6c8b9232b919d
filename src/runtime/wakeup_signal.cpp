/*
 * Notify sets one permit under the lock, and wait or a successful wait_for consumes it. So two
 * notifies before a single wait give only one wake.
 */
#include "runtime/wakeup_signal.h"

namespace tolvane {

void WakeupSignal::notify()
{
    {
        std::lock_guard lock(mutex_);
        permit_ = true;
    }
    condition_.notify_one();
}

void WakeupSignal::wait()
{
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [this] { return permit_; });
    permit_ = false;
}

bool WakeupSignal::wait_for(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    if (!condition_.wait_for(lock, timeout, [this] { return permit_; })) return false;
    permit_ = false;
    return true;
}

}  // namespace tolvane
