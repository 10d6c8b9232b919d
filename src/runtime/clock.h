#pragma once

#include <chrono>

namespace tolvane {

// Time for everything that waits, so tests can run long waits in milliseconds.
struct Clock {
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

struct SystemClock final : Clock {
    std::chrono::steady_clock::time_point now() const override;
    void sleep_for(std::chrono::milliseconds duration) override;
};

}  // namespace tolvane
