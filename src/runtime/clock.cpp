/*
 * Real clock: steady time that ignores wall-clock changes, and sleeps that block the calling
 * thread.
 */
#include "runtime/clock.h"

#include <thread>

namespace tolvane {

std::chrono::steady_clock::time_point SystemClock::now() const
{
    return std::chrono::steady_clock::now();
}

void SystemClock::sleep_for(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

}  // namespace tolvane
