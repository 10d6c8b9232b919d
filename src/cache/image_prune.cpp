#include "cache/image_prune.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state/app_state.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// One plain file of the folder open as `folder_fd`, by its name.
struct FolderFile {
    std::int64_t modified = 0;
    std::uint64_t size = 0;
    std::string name;
};

// The plain files of the folder; links, folders and anything else are skipped.
std::vector<FolderFile> list_plain_files(int folder_fd)
{
    std::vector<FolderFile> files;
    int listing_fd = ::dup(folder_fd);
    if (listing_fd < 0) return files;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return files;
    }
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        auto modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        files.push_back(FolderFile{modified, static_cast<std::uint64_t>(info.st_size), std::string(name)});
    }
    ::closedir(listing);
    return files;
}

}  // namespace

void prune_image_folder(const fs::path& folder, std::uint64_t max_total, std::uint64_t target_total)
{
    // The folder itself is never followed through a link, and every step below works from
    // this descriptor, so a folder swapped for a link meanwhile changes nothing elsewhere.
    int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd < 0) return;

    auto files = list_plain_files(folder_fd);
    std::uint64_t total = 0;
    for (const auto& file : files) total += file.size;
    if (total > max_total) {
        std::ranges::stable_sort(files, {}, &FolderFile::modified);
        for (const auto& file : files) {
            if (total <= target_total) break;
            // A file that cannot be deleted keeps counting; the next oldest goes in its place.
            if (::unlinkat(folder_fd, file.name.c_str(), 0) == 0) total -= file.size;
        }
    }
    ::close(folder_fd);
}

void prune_image_cache(const AppHandle& app)
{
    prune_image_folder(app.state->cache_dir / "img");
}

}  // namespace tolvane
