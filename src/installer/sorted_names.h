#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tolvane {

// A folder's entry names in byte order, "." and ".." left out. A folder of a few thousand
// names is sorted in memory; a larger one in runs written to an unnamed file on the folder's
// own file system and merged as the names are read, so a folder of any size costs fixed
// memory. Where the file system has no unnamed files, all names stay in memory.
class SortedNames {
public:
    // Reads the folder's names; an errno value on failure.
    static std::expected<SortedNames, int> read(int folder, std::uint64_t most_held_bytes = DEFAULT_MOST_HELD_BYTES);
    SortedNames(SortedNames&&) noexcept;
    SortedNames& operator=(SortedNames&&) noexcept;
    ~SortedNames();

    static constexpr std::uint64_t DEFAULT_MOST_HELD_BYTES = 512 * 1024;

    // How many names the folder held.
    std::size_t size() const { return count_; }
    // The next name in byte order, valid until the following call; nothing after the last.
    // A run that cannot be read back ends the names early: `failed()` then says so.
    const std::string* next();
    // The errno value of a run that could not be read back, 0 when none.
    int failed() const { return failure_; }

private:
    struct Run {
        std::uint64_t offset = 0;
        std::uint64_t end = 0;
        std::string buffer;
        std::size_t used = 0;
        std::string current;
        bool has_current = false;
    };
    SortedNames() = default;
    std::expected<void, int> spill(std::vector<std::string>& names);
    bool advance(Run& run);

    std::size_t count_ = 0;
    std::vector<std::string> held_;
    std::size_t next_held_ = 0;
    int spill_file_ = -1;
    std::uint64_t spilled_bytes_ = 0;
    std::vector<Run> runs_;
    bool merge_started_ = false;
    std::string last_;
    int failure_ = 0;
};

}  // namespace tolvane
