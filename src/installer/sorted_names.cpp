/*
 * Lists a folder's names in byte order while holding only a bounded share of them in memory. read
 * gathers names and, once their estimated cost passes most_held_bytes, sorts them and appends them
 * as a run to an unnamed file made in the listed folder; what is left at the end becomes the last
 * run. next serves the sorted vector directly when nothing spilled, else merges the runs, each
 * read back through a small buffer; a read failure during the merge ends the names early and stays
 * in failure_.
 */
#include "installer/sorted_names.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "state/file_io.h"

namespace tolvane {

namespace {

// What a held name takes besides its bytes: the string and the allocator's share.
constexpr std::uint64_t NAME_OVERHEAD_BYTES = 48;
// Each pread takes at most 16 KiB, so merging n runs buffers about n times that.
constexpr std::size_t RUN_READ_BYTES = 16 * 1024;
constexpr std::size_t LENGTH_BYTES = 2;  // a name has at most 255 bytes

}  // namespace

// The spill descriptor passes to the new object and the old one holds -1, so only one of them
// closes it.
SortedNames::SortedNames(SortedNames&& other) noexcept
    : count_(other.count_), held_(std::move(other.held_)), next_held_(other.next_held_),
      spill_file_(std::exchange(other.spill_file_, -1)), spilled_bytes_(other.spilled_bytes_),
      runs_(std::move(other.runs_)), merge_started_(other.merge_started_), last_(std::move(other.last_)),
      failure_(other.failure_)
{
}

SortedNames& SortedNames::operator=(SortedNames&& other) noexcept
{
    if (this != &other) {
        if (spill_file_ >= 0) ::close(spill_file_);
        count_ = other.count_;
        held_ = std::move(other.held_);
        next_held_ = other.next_held_;
        spill_file_ = std::exchange(other.spill_file_, -1);
        spilled_bytes_ = other.spilled_bytes_;
        runs_ = std::move(other.runs_);
        merge_started_ = other.merge_started_;
        last_ = std::move(other.last_);
        failure_ = other.failure_;
    }
    return *this;
}

SortedNames::~SortedNames()
{
    if (spill_file_ >= 0) ::close(spill_file_);
}

std::expected<SortedNames, int> SortedNames::read(int folder, std::uint64_t most_held_bytes)
{
    int copy = ::dup(folder);
    if (copy < 0) return std::unexpected(errno);
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        int error = errno;
        ::close(copy);
        return std::unexpected(error);
    }
    ::rewinddir(listing);
    SortedNames names;
    std::uint64_t held_bytes = 0;
    bool spill_unavailable = false;
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            error = errno;
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.held_.emplace_back(name);
        ++names.count_;
        // With most_held_bytes of 1000 and 12-byte names, each costs 60: sixteen make 960, the
        // seventeenth makes 1020 and all seventeen spill.
        held_bytes += NAME_OVERHEAD_BYTES + name.size();
        if (held_bytes <= most_held_bytes || spill_unavailable) continue;
        // O_TMPFILE in the folder itself makes a nameless file on the same file system, gone once
        // closed; where it is refused, every name stays in memory.
        if (names.spill_file_ < 0) names.spill_file_ = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (names.spill_file_ < 0) {
            spill_unavailable = true;
            continue;
        }
        if (auto spilled = names.spill(names.held_); !spilled) {
            error = spilled.error();
            break;
        }
        held_bytes = 0;
    }
    ::closedir(listing);
    if (error != 0) return std::unexpected(error);
    std::sort(names.held_.begin(), names.held_.end());
    // Once anything spilled, the last names become a run too, so next merges runs only and never
    // mixes in held_.
    if (!names.runs_.empty() && !names.held_.empty()) {
        if (auto spilled = names.spill(names.held_); !spilled) return std::unexpected(spilled.error());
    }
    return names;
}

std::expected<void, int> SortedNames::spill(std::vector<std::string>& names)
{
    std::sort(names.begin(), names.end());
    std::string bytes;
    for (const auto& name : names) {
        // Each name is written as a two-byte little-endian length and its bytes: "abc" becomes 03
        // 00 a b c, five bytes.
        bytes.push_back(static_cast<char>(name.size() & 0xff));
        bytes.push_back(static_cast<char>(name.size() >> 8));
        bytes += name;
    }
    if (auto written = write_to_descriptor(spill_file_, bytes); !written) return std::unexpected(written.error());
    // Runs follow each other in the file, so this run spans the bytes from the old total up to the
    // new one.
    runs_.push_back(Run{spilled_bytes_, spilled_bytes_ + bytes.size()});
    spilled_bytes_ += bytes.size();
    names.clear();
    names.shrink_to_fit();
    return {};
}

bool SortedNames::advance(Run& run)
{
    run.has_current = false;
    auto fill = [&](std::size_t need) {
        // Whether need unread bytes are buffered, dropping the part already read and reading on by
        // pread, which leaves the file offset alone, so runs interleave freely.
        if (run.buffer.size() - run.used >= need) return true;
        run.buffer.erase(0, run.used);
        run.used = 0;
        while (run.buffer.size() < need && run.offset < run.end) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(RUN_READ_BYTES, run.end - run.offset));
            std::size_t had = run.buffer.size();
            run.buffer.resize(had + want);
            ssize_t count = ::pread(spill_file_, run.buffer.data() + had, want, static_cast<off_t>(run.offset));
            if (count < 0 && errno == EINTR) {
                run.buffer.resize(had);
                continue;
            }
            // The file ending before the run's range does is an error (EIO), as is a run ending
            // inside an entry.
            if (count <= 0) {
                run.buffer.resize(had);
                failure_ = count < 0 ? errno : EIO;
                return false;
            }
            run.buffer.resize(had + static_cast<std::size_t>(count));
            run.offset += static_cast<std::uint64_t>(count);
        }
        if (run.buffer.size() < need) failure_ = EIO;
        return run.buffer.size() >= need;
    };
    // A run read to its end answers true with has_current unset, so it drops out of the merge.
    if (run.used == run.buffer.size() && run.offset == run.end) return true;
    if (!fill(LENGTH_BYTES)) return false;
    std::size_t length = static_cast<unsigned char>(run.buffer[run.used]) |
                         (static_cast<std::size_t>(static_cast<unsigned char>(run.buffer[run.used + 1])) << 8);
    if (!fill(LENGTH_BYTES + length)) return false;
    run.current.assign(run.buffer, run.used + LENGTH_BYTES, length);
    run.used += LENGTH_BYTES + length;
    run.has_current = true;
    return true;
}

const std::string* SortedNames::next()
{
    if (runs_.empty()) return next_held_ < held_.size() ? &held_[next_held_++] : nullptr;
    if (failure_ != 0) return nullptr;
    if (!merge_started_) {
        merge_started_ = true;
        for (auto& run : runs_)
            if (!advance(run)) return nullptr;
    }
    // Few runs: the smallest head is found by looking at each.
    Run* smallest = nullptr;
    for (auto& run : runs_)
        if (run.has_current && (!smallest || run.current < smallest->current)) smallest = &run;
    if (!smallest) return nullptr;
    // The name is moved into last_ before its run advances, so the pointer returned stays valid
    // until the next call.
    last_.swap(smallest->current);
    if (!advance(*smallest)) return nullptr;
    return &last_;
}

}  // namespace tolvane
