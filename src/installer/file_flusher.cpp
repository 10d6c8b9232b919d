#include "installer/file_flusher.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace tolvane {

namespace {

// Flushes wait mostly for the disk, so many run at once; the file system batches them.
constexpr std::size_t FLUSH_THREADS = 128;
// Descriptors open at once, queued or being flushed.
constexpr std::size_t MOST_PENDING = 256;

}  // namespace

FileFlusher::FileFlusher() = default;

FileFlusher::~FileFlusher()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    threads_.clear();
}

void FileFlusher::flush_and_close(int descriptor, std::string name, FlushDepth depth)
{
    std::unique_lock lock(mutex_);
    room_or_done_.wait(lock, [&] { return queue_.size() + in_flight_ < MOST_PENDING; });
    queue_.push_back(Pending{descriptor, std::move(name), depth});
    // A thread is started only when none is free: a game of a few large files keeps a few
    // threads, and their stacks, where one of many small files gets them all.
    if (idle_threads_ < queue_.size() && threads_.size() < FLUSH_THREADS)
        threads_.emplace_back([this] { run(); });
    work_ready_.notify_one();
}

std::string FileFlusher::wait_all()
{
    std::unique_lock lock(mutex_);
    room_or_done_.wait(lock, [&] { return queue_.empty() && in_flight_ == 0; });
    return first_error_;
}

void FileFlusher::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_threads_;
        work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_threads_;
        if (queue_.empty()) return;
        Pending next = std::move(queue_.front());
        queue_.pop_front();
        // Abandoned work (the installation failed) is closed without waiting for the disk.
        bool flush = !stopping_;
        ++in_flight_;
        lock.unlock();
        int error = 0;
        if (flush && next.depth == FlushDepth::StartWriteback)
            (void)::sync_file_range(next.descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
        else if (flush && ::fsync(next.descriptor) != 0)
            error = errno;
        ::close(next.descriptor);
        lock.lock();
        --in_flight_;
        if (error && first_error_.empty()) first_error_ = next.name + ": " + std::strerror(error);
        room_or_done_.notify_all();
    }
}

}  // namespace tolvane
