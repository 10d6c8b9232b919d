/*
 * Stamps a regular file by device, inode, size and modification time in nanoseconds, so text read
 * from it earlier can be matched to the file still on disk.
 */
#include "cache/preloaded_answer.h"

#include <sys/stat.h>

namespace tolvane {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::uint64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

}  // namespace tolvane
