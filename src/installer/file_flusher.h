#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane {

// How far a descriptor handed over goes to the disk before it is closed.
enum class FlushDepth { StartWriteback, Durable };

// Flushes files and folders to the disk and closes them, many at once on threads of its own,
// so that an installation waits for its own files only, never for the whole file system.
// Descriptors handed over belong to the flusher; it closes each after its flush.
class FileFlusher {
public:
    FileFlusher();
    ~FileFlusher();
    FileFlusher(const FileFlusher&) = delete;
    FileFlusher& operator=(const FileFlusher&) = delete;

    // Queues the descriptor; waits while too many are in flight. `name` goes into the error.
    // StartWriteback only starts the writing of the file's data (a later flush then finds it
    // done or under way); Durable waits until the data and the entry are on the disk.
    void flush_and_close(int descriptor, std::string name, FlushDepth depth = FlushDepth::Durable);

    // Waits until every queued descriptor is flushed and closed: the first failure's text, or
    // the empty text when all went.
    std::string wait_all();

private:
    struct Pending {
        int descriptor;
        std::string name;
        FlushDepth depth;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable room_or_done_;
    std::deque<Pending> queue_;
    std::size_t in_flight_ = 0;
    std::size_t idle_threads_ = 0;
    bool stopping_ = false;
    std::string first_error_;
    std::vector<std::jthread> threads_;
};

}  // namespace tolvane
