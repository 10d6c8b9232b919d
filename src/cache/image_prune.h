#pragma once

#include <cstdint>
#include <filesystem>

#include "state/app_handle.h"

namespace tolvane {

// Above this total the image cache is pruned...
inline constexpr std::uint64_t IMAGE_CACHE_MAX = 536'870'912;
// ...down to this total or less.
inline constexpr std::uint64_t IMAGE_CACHE_TARGET = 402'653'184;

// Deletes the oldest files of the folder while it holds more than `max_total` bytes,
// until `target_total` or less remain. Only plain files count; a link, at the folder itself
// or inside it, is never followed. Blocking; reports nothing.
void prune_image_folder(const std::filesystem::path& folder, std::uint64_t max_total = IMAGE_CACHE_MAX,
                        std::uint64_t target_total = IMAGE_CACHE_TARGET);

// The start-up prune of cache_dir/img, run once on the blocking pool.
void prune_image_cache(const AppHandle& app);

}  // namespace tolvane
