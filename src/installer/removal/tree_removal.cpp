/*
 * Empties a folder tree of its files and links on a pool of threads, keeping the folders.
 * remove_files_under walks the tree depth first through a FolderChain, and hand_over_files lists
 * each folder, returns its sub-folder names for the walk and packs the other names into batches,
 * each with a descriptor of its own, for Remover's threads to unlink. The walk blocks while 64
 * batches wait, and the Remover's destruction at its end waits until every queued batch is done.
 */
#include "installer/removal/tree_removal.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/disk/folder_chain.h"

namespace tolvane {

namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Removals wait mostly for the device, which takes many at once.
constexpr std::size_t REMOVAL_THREADS = 16;
// A folder of 1000 files goes as four batches: 256, 256, 256 and 232 names.
constexpr std::size_t NAMES_PER_BATCH = 256;
// Batches queued at once, each holding a folder descriptor.
constexpr std::size_t MOST_QUEUED = 64;

// The batch's own descriptor of the folder, closed by the worker after its names, so the walk may
// leave the folder meanwhile.
struct Batch {
    int folder = -1;
    std::vector<std::string> names;
};

// Unlinks batches of names on threads of its own.
class Remover {
public:
    // A worker leaves only on finding the queue empty, so every batch handed over is still
    // unlinked; clearing the jthreads joins them.
    ~Remover()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        threads_.clear();
    }

    void hand_over(Batch batch)
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queue_.size() < MOST_QUEUED; });
        queue_.push_back(std::move(batch));
        // A thread starts only while fewer wait idle than batches are queued, up to
        // REMOVAL_THREADS.
        if (threads_.size() < REMOVAL_THREADS && idle_ < queue_.size()) threads_.emplace_back([this] { run(); });
        ready_.notify_one();
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;
            Batch batch = std::move(queue_.front());
            queue_.pop_front();
            room_.notify_one();
            lock.unlock();
            // Unlinked outside the lock, so the walk and the other workers go on; a name that
            // cannot go stays.
            for (const auto& name : batch.names) (void)::unlinkat(batch.folder, name.c_str(), 0);
            ::close(batch.folder);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<Batch> queue_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

bool is_folder(int parent, const dirent& entry)
{
    // A link reports DT_LNK and counts as a file, so the link goes, never what it names; an
    // unknown type is looked up without following links, and a failed lookup also counts as a
    // file.
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat info {};
    return ::fstatat(parent, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// Hands the folder's files to the remover and gives its sub-folders' names.
std::vector<std::string> hand_over_files(int folder, Remover& remover)
{
    std::vector<std::string> folders;
    // fdopendir takes over the descriptor and closedir closes it, so the listing gets a duplicate
    // and the chain keeps its own.
    int listed = ::dup(folder);
    DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!listing) {
        if (listed >= 0) ::close(listed);
        return folders;
    }
    Batch batch;
    auto send = [&] {
        if (batch.names.empty()) return;
        batch.folder = ::dup(folder);
        if (batch.folder >= 0) remover.hand_over(std::move(batch));
        batch = Batch{};
    };
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (is_folder(folder, *entry)) {
            folders.emplace_back(name);
            continue;
        }
        batch.names.emplace_back(name);
        if (batch.names.size() >= NAMES_PER_BATCH) send();
    }
    send();
    ::closedir(listing);
    return folders;
}

}  // namespace

void remove_files_under(const std::filesystem::path& folder)
{
    // O_NOFOLLOW with O_DIRECTORY makes a link or a non-folder fail here, and nothing is removed.
    int top = ::open(folder.c_str(), FOLDER_FLAGS);
    if (top < 0) return;
    FolderChain chain(top);
    Remover remover;
    // Per level, the sub-folders still to empty.
    std::vector<std::vector<std::string>> pending{hand_over_files(chain.current(), remover)};
    while (!pending.empty()) {
        if (pending.back().empty()) {
            pending.pop_back();
            // The top level has no parent in the chain to go back to; a failed leave ends the
            // walk, the queued batches still finishing.
            if (!pending.empty() && !chain.leave()) return;
            continue;
        }
        std::string name = std::move(pending.back().back());
        pending.back().pop_back();
        if (!chain.enter(name)) continue;
        // Whatever is mounted inside stays: it is another file system's.
        if (!chain.on_top_device()) {
            if (!chain.leave()) return;
            continue;
        }
        pending.push_back(hand_over_files(chain.current(), remover));
    }
}

}  // namespace tolvane
