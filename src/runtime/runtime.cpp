#include "runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace tolvane {

namespace {

// How long a worker with nothing to do stays around before it ends.
constexpr auto WORKER_IDLE_TIME = std::chrono::seconds(20);

void name_this_thread(const std::string& name)
{
    // The kernel keeps at most 15 characters of a thread name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// One failed task must not end the process: what it throws is reported and dropped.
void run_task(const std::function<void()>& task) noexcept
{
    try {
        task();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "a background task failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "a background task failed\n");
    }
}

}  // namespace

TaskPool::TaskPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(std::max<std::size_t>(max_threads, 1))
{
}

TaskPool::~TaskPool()
{
    std::unique_lock lock(mutex_);
    stopping_ = true;
    condition_.notify_all();
    // Tasks that run while the pool drains may still spawn more, and those may start workers.
    while (!threads_.empty()) {
        auto threads = std::exchange(threads_, {});
        lock.unlock();
        for (auto& thread : threads) thread.join();
        lock.lock();
    }
}

void TaskPool::spawn(std::function<void()> task)
{
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Every queued task needs a worker of its own: an idle one or a new one, so a task never
    // waits behind another that blocks.
    if (tasks_.size() <= idle_) {
        condition_.notify_one();
        return;
    }
    if (threads_.size() >= max_threads_) return;
    try {
        threads_.emplace_back([this] { worker_loop(); });
    } catch (const std::system_error& error) {
        if (threads_.empty()) {
            std::fprintf(stderr, "task pool %s: cannot start a worker: %s\n", name_.c_str(), error.what());
            std::abort();
        }
        // A running worker takes the task when it is free.
    }
}

void TaskPool::worker_loop()
{
    name_this_thread(name_);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            run_task(task);
            task = nullptr;  // whatever the task holds goes before the lock is taken again
            lock.lock();
            continue;
        }
        if (stopping_) return;
        ++idle_;
        bool woken = condition_.wait_for(lock, WORKER_IDLE_TIME, [this] { return !tasks_.empty() || stopping_; });
        --idle_;
        if (!woken) {
            // Idle too long: leave the pool. The destructor joins only the workers still listed.
            auto self = std::find_if(threads_.begin(), threads_.end(),
                                     [](const std::thread& thread) { return thread.get_id() == std::this_thread::get_id(); });
            if (self != threads_.end()) {
                self->detach();
                threads_.erase(self);
            }
            return;
        }
    }
}

Runtime::Runtime() : blocking_("tolvane-block"), tasks_("tolvane-task"), images_("tolvane-image", IMAGE_FETCH_WORKERS) {}

Runtime::~Runtime() = default;

void Runtime::spawn(std::function<void()> task)
{
    tasks_.spawn(std::move(task));
}

void Runtime::spawn_blocking(std::function<void()> task)
{
    blocking_.spawn(std::move(task));
}

void Runtime::spawn_image(std::function<void()> task)
{
    images_.spawn(std::move(task));
}

void Runtime::spawn_dedicated(std::function<void()> loop)
{
    std::thread([loop = std::move(loop)] { run_task(loop); }).detach();
}

}  // namespace tolvane
