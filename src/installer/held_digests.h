#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/manifest.h"

namespace tolvane {

// The digests of the files an installation wrote, kept until the file list is written. Up to a
// bound they stay in memory; past it they go, sorted in path order, to runs in an unnamed file
// of the staging folder's file system, and the file list merges the runs as it walks the folder
// in the same order. So a build of any number of files costs fixed memory and no change to the
// files themselves.
class HeldDigests {
public:
    // `spill_folder` is borrowed: a folder descriptor on whose file system runs are written.
    // Without one, or where the file system has no unnamed files, every digest stays in memory.
    explicit HeldDigests(int spill_folder = -1, std::uint64_t most_held_bytes = DEFAULT_MOST_HELD_BYTES);
    ~HeldDigests();
    HeldDigests(const HeldDigests&) = delete;
    HeldDigests& operator=(const HeldDigests&) = delete;

    static constexpr std::uint64_t DEFAULT_MOST_HELD_BYTES = 4 * 1024 * 1024;

    // Keeps the digest of the file at the relative path ("/" separated), replacing an earlier
    // one of that path. False when a run could not be written (the text says why).
    std::expected<void, std::string> add(std::string_view relative, const KnownDigest& digest);
    // The file at the path was removed or replaced by something unhashed: no digest held for
    // it, in memory or in a run, is handed out any more.
    std::expected<void, std::string> forget(std::string_view relative);
    // The digest of the path when it is still in memory.
    std::optional<KnownDigest> find_in_memory(std::string_view relative) const;
    // Bytes written to runs so far.
    std::uint64_t spilled_bytes() const { return spilled_bytes_; }

    // Answers the paths of a walk in path order: the newest digest of each, nothing where the
    // newest word on it is that it was forgotten. Valid while this object lives.
    std::unique_ptr<KnownDigestSource> in_path_order() const;

private:
    struct Held {
        std::uint64_t size = 0;
        std::string sha256_hex;  // empty: forgotten
    };
    struct Run {
        std::uint64_t offset = 0;
        std::uint64_t bytes = 0;
    };
    class Merge;

    std::expected<void, std::string> keep(std::string_view relative, Held held);
    std::expected<void, std::string> spill();

    int spill_folder_;
    std::uint64_t most_held_bytes_;
    // Keyed by path_order_key, so a run is written in the order the walk asks.
    std::map<std::string, Held, std::less<>> held_;
    std::uint64_t held_bytes_ = 0;
    int spill_file_ = -1;
    bool spill_unavailable_ = false;
    std::vector<Run> runs_;
    std::uint64_t spilled_bytes_ = 0;
};

}  // namespace tolvane
