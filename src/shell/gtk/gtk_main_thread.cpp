#include "shell/gtk/gtk_main_thread.h"

#include <glib.h>

namespace tolvane::gtk {

void GtkMainThread::post(std::function<void()> work)
{
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    if (!scheduled_) {
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkMainThread::drain, this, nullptr);
    }
}

int GtkMainThread::drain(void* self)
{
    auto* executor = static_cast<GtkMainThread*>(self);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(executor->mutex_);
        batch.swap(executor->queue_);
        executor->scheduled_ = false;
    }
    // Work posted while this batch runs lands in the next one, still in order.
    for (auto& work : batch) work();
    return G_SOURCE_REMOVE;
}

}  // namespace tolvane::gtk
