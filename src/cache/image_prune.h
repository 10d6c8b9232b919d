#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "state/app_handle.h"

namespace tolvane {

// Above this total the image cache is pruned...
inline constexpr std::uint64_t IMAGE_CACHE_MAX = 536'870'912;
// ...down to this total or less.
inline constexpr std::uint64_t IMAGE_CACHE_TARGET = 402'653'184;

// One file of the image cache as the listing reports it.
struct ImageCacheEntry {
    std::int64_t modified = 0;
    std::uint64_t size = 0;
    std::filesystem::path path;
};

// The next plain file of the listing; folders, links and unreadable entries are skipped.
std::optional<ImageCacheEntry> next_image_entry(std::filesystem::directory_iterator& listing);

// Deletes the oldest files of the folder while it holds more than `max_total` bytes,
// until `target_total` or less remain. Blocking; reports nothing.
void prune_image_folder(const std::filesystem::path& folder, std::uint64_t max_total = IMAGE_CACHE_MAX,
                        std::uint64_t target_total = IMAGE_CACHE_TARGET);

// The start-up prune of cache_dir/img, run once on the blocking pool.
void prune_image_cache(const AppHandle& app);

}  // namespace tolvane
