/*
 * Tests for the task pools, the runtime that routes work to them, and the one-permit wakeup
 * signal. The TaskPool tests check that blocked tasks cannot starve a later one. They also check
 * that the second constructor argument caps how many tasks run at once, that destruction drains
 * queued tasks along with those spawned during the drain, and that idle workers are reused. The
 * Runtime tests check that work runs off the caller's thread, that throwing tasks leave the pools
 * working, and that blocking work is still accepted during shutdown. The WakeupSignal tests check
 * that repeated notifies collapse into one permit.
 */
#include "runtime/runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/wakeup_signal.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, BlockedTasksNeverStarveALaterTask)
{
    TaskPool pool("test-pool");
    // Three idle workers first, so new tasks race the workers being woken.
    {
        // The latch holds all three first tasks until each is running, so three workers exist at
        // once; the sleep then lets them go idle before the blocked tasks arrive.
        std::latch together(3);
        for (int i = 0; i < 3; ++i) pool.spawn([&] { together.arrive_and_wait(); });
        together.wait();
        std::this_thread::sleep_for(100ms);
    }
    // Each blocked task waits for the last one, so a pool that lets a task wait for a busy
    // worker never finishes.
    constexpr int BLOCKED = 6;
    // One shared future is copied into each blocked task, and all six wait on it until the final
    // task sets the promise. That only happens if the pool starts the final task on some worker
    // instead of queuing it behind the six blocked ones.
    std::promise<void> last_ran;
    auto last_ran_future = last_ran.get_future().share();
    std::latch blocked_done(BLOCKED);
    for (int i = 0; i < BLOCKED; ++i)
        pool.spawn([&, last_ran_future] {
            last_ran_future.wait();
            blocked_done.count_down();
        });
    pool.spawn([&] { last_ran.set_value(); });
    // The five-second bound turns a starved pool into a test failure instead of a hung test.
    ASSERT_EQ(last_ran_future.wait_for(5s), std::future_status::ready);
    blocked_done.wait();
}

TEST(TaskPool, NeverRunsMoreThanItsMaximumAtOnce)
{
    std::atomic<int> running = 0;
    std::atomic<int> most = 0;
    {
        TaskPool pool("test-pool", 2);
        for (int i = 0; i < 6; ++i)
            pool.spawn([&] {
                // Records the peak concurrency: the compare-exchange raises most to now unless a
                // higher value is already stored; on failure seen is reloaded and the loop retries
                // only while now is still larger.
                int now = ++running;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // The sleep keeps tasks overlapping; with six tasks and a limit of 2, most must
                // reach exactly 2, so running them one at a time fails the test too.
                std::this_thread::sleep_for(30ms);
                --running;
            });
    }
    // The pool's destructor at the end of the block waited for every task, so most is final here.
    EXPECT_EQ(most.load(), 2);
}

TEST(TaskPool, DestructorFinishesQueuedTasksAndTheirOffspring)
{
    std::atomic<int> done = 0;
    {
        TaskPool pool("test-pool", 1);
        // This task occupies the single worker for 50ms, so the twenty that follow are still
        // queued when the destructor starts.
        pool.spawn([] { std::this_thread::sleep_for(50ms); });
        for (int i = 0; i < 20; ++i)
            pool.spawn([&] {
                ++done;
                // Spawned while the pool drains: still runs before the destructor returns.
                pool.spawn([&] { ++done; });
            });
    }
    // Twenty tasks each count once and spawn one more that counts once: 20 + 20 = 40.
    EXPECT_EQ(done.load(), 40);
}

TEST(TaskPool, IdleWorkersAreReusedForLaterTasks)
{
    TaskPool pool("test-pool");
    std::mutex mutex;
    std::set<std::thread::id> workers;
    for (int i = 0; i < 4; ++i) {
        std::promise<void> ran;
        pool.spawn([&] {
            {
                std::lock_guard lock(mutex);
                workers.insert(std::this_thread::get_id());
            }
            ran.set_value();
        });
        // Waiting for each task before spawning the next keeps only one task in flight, so a set
        // of size 1 means the same thread served all four.
        ran.get_future().wait();
        // Give the worker time to go idle again before the next task arrives.
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(workers.size(), 1u);
}

TEST(Runtime, RunsEveryKindOfWorkOffTheCallingThread)
{
    Runtime runtime;
    auto caller = std::this_thread::get_id();
    std::promise<std::thread::id> task, blocking, dedicated;
    runtime.spawn([&] { task.set_value(std::this_thread::get_id()); });
    runtime.spawn_blocking([&] { blocking.set_value(std::this_thread::get_id()); });
    runtime.spawn_dedicated([&] { dedicated.set_value(std::this_thread::get_id()); });
    // Each future must be ready within five seconds and report a thread id different from the test
    // thread's.
    for (auto* promise : {&task, &blocking, &dedicated}) {
        auto future = promise->get_future();
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        EXPECT_NE(future.get(), caller);
    }
}

TEST(Runtime, AThrowingTaskLeavesThePoolsWorking)
{
    Runtime runtime;
    std::promise<void> task, blocking, image;
    // Each kind throws a different type, including a plain int, before the follow-up tasks; the
    // follow-ups only complete if each pool caught the throw and kept its worker running.
    runtime.spawn([] { throw std::bad_alloc(); });
    runtime.spawn_blocking([] { throw std::runtime_error("disk"); });
    runtime.spawn_image([] { throw 1; });
    runtime.spawn_dedicated([] { throw std::runtime_error("loop"); });
    runtime.spawn([&] { task.set_value(); });
    runtime.spawn_blocking([&] { blocking.set_value(); });
    runtime.spawn_image([&] { image.set_value(); });
    // spawn_dedicated gets no follow-up, so only the three shared kinds are checked.
    for (auto* promise : {&task, &blocking, &image})
        EXPECT_EQ(promise->get_future().wait_for(5s), std::future_status::ready);
}

TEST(Runtime, TasksMayWaitForBlockingWorkWhileTheRuntimeShutsDown)
{
    std::atomic<bool> finished = false;
    {
        Runtime runtime;
        // The sleep lets the runtime destructor start first; finished being true shows the
        // blocking pool still accepted and ran work during shutdown.
        runtime.spawn([&] {
            std::this_thread::sleep_for(20ms);
            std::promise<void> hashed;
            runtime.spawn_blocking([&] { hashed.set_value(); });
            hashed.get_future().wait();
            finished = true;
        });
    }
    EXPECT_TRUE(finished);
}

TEST(WakeupSignal, KeepsOnePermitForTheNextWait)
{
    WakeupSignal signal;
    // With no notify yet, a timed wait returns false.
    EXPECT_FALSE(signal.wait_for(10ms));
    signal.notify();
    signal.notify();
    signal.notify();
    // The three notifies collapse into one permit, consumed here by a zero-length wait.
    EXPECT_TRUE(signal.wait_for(0ms));
    // Several raises while nobody waited leave a single permit.
    EXPECT_FALSE(signal.wait_for(10ms));
    signal.notify();
    signal.wait();  // returns at once on the remembered raise
}

TEST(WakeupSignal, WakesAWaitingThread)
{
    WakeupSignal signal;
    // The waiter blocks for up to five seconds, and the 20ms sleep makes it likely to be waiting
    // when notify is called.
    auto waiter = std::async(std::launch::async, [&] { return signal.wait_for(5s); });
    std::this_thread::sleep_for(20ms);
    signal.notify();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

}  // namespace
}  // namespace tolvane
