#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tolvane {

// A one-permit wake-up: a raise while nobody waits is remembered for the next wait,
// several such raises leave one permit.
class WakeupSignal {
public:
    void notify();
    void wait();
    // Gives true when woken, false when the time ran out.
    bool wait_for(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool permit_ = false;
};

}  // namespace tolvane
