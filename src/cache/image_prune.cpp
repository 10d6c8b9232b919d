#include "cache/image_prune.h"

#include <algorithm>
#include <vector>

namespace tolvane {

namespace fs = std::filesystem;

std::optional<ImageCacheEntry> next_image_entry(fs::directory_iterator& listing)
{
    std::error_code error;
    for (; listing != fs::directory_iterator(); listing.increment(error)) {
        if (error) return std::nullopt;
        const fs::directory_entry& entry = *listing;
        // Links are never followed: what they point at is not the cache's to count or delete.
        if (entry.is_symlink(error) || error) continue;
        if (entry.is_directory(error) || error) continue;
        auto size = entry.file_size(error);
        if (error) continue;
        auto modified = entry.last_write_time(error);
        if (error) continue;
        ImageCacheEntry found{static_cast<std::int64_t>(modified.time_since_epoch().count()), size, entry.path()};
        listing.increment(error);
        if (error) listing = fs::directory_iterator();
        return found;
    }
    return std::nullopt;
}

void prune_image_folder(const fs::path& folder, std::uint64_t max_total, std::uint64_t target_total)
{
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error) return;

    std::vector<ImageCacheEntry> entries;
    while (auto entry = next_image_entry(listing)) entries.push_back(std::move(*entry));
    listing = fs::directory_iterator();

    std::uint64_t total = 0;
    for (const auto& entry : entries) total += entry.size;
    if (total <= max_total) return;

    std::ranges::stable_sort(entries, {}, &ImageCacheEntry::modified);
    for (const auto& entry : entries) {
        if (total <= target_total) break;
        // A file that cannot be deleted keeps counting; the next oldest goes in its place.
        if (fs::remove(entry.path, error) && !error) total -= entry.size;
    }
}

void prune_image_cache(const AppHandle& app)
{
    prune_image_folder(app.state->cache_dir / "img");
}

}  // namespace tolvane
