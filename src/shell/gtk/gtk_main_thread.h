#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "shell/services.h"

namespace tolvane::gtk {

// The main-thread executor: one FIFO drained by a main-loop source, so work posted from any
// thread runs on the GTK thread in posting order.
class GtkMainThread final : public MainThread {
public:
    GtkMainThread() = default;
    GtkMainThread(const GtkMainThread&) = delete;
    GtkMainThread& operator=(const GtkMainThread&) = delete;

    void post(std::function<void()> work) override;

private:
    static int drain(void* self);

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
};

}  // namespace tolvane::gtk
