#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane {

// A pool that grows on demand: a task never waits for a busy worker, since tasks may block
// in HTTP calls. Idle workers end after a while; the destructor drains and joins.
class TaskPool {
public:
    explicit TaskPool(std::string name, std::size_t max_threads = 256);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void spawn(std::function<void()> task);

private:
    void worker_loop();

    std::string name_;
    std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// Workers of the image pool: enough to overlap a page's images, few enough that a stalled
// image host never takes the threads commands need.
inline constexpr std::size_t IMAGE_FETCH_WORKERS = 6;

// The async runtime: tasks for commands and short work, a bounded pool of its own for image
// fetches, a blocking pool for disk-heavy work, and dedicated threads for loops that never end.
class Runtime {
public:
    Runtime();
    ~Runtime();

    void spawn(std::function<void()> task);
    void spawn_blocking(std::function<void()> task);
    // On the image pool: at most IMAGE_FETCH_WORKERS run at once, the rest wait their turn.
    void spawn_image(std::function<void()> task);
    // A thread of its own, detached: for the download worker and the update loop.
    void spawn_dedicated(std::function<void()> loop);

private:
    // Declared first so it is destroyed last: draining tasks may still hand work to it.
    TaskPool blocking_;
    TaskPool tasks_;
    TaskPool images_;
};

// Runs the work on the blocking pool and waits for its value; an exception of the work
// comes back out of this call.
template <typename Work>
auto run_on_blocking_pool(Runtime& runtime, Work work) -> decltype(work())
{
    using Value = decltype(work());
    auto task = std::make_shared<std::packaged_task<Value()>>(std::move(work));
    auto result = task->get_future();
    runtime.spawn_blocking([task] { (*task)(); });
    return result.get();
}

}  // namespace tolvane
