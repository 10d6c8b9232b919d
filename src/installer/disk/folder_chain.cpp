#include "installer/disk/folder_chain.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/disk/file_identity.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the subfolder `name` of `folder`, which must be the folder met there before when
// `expected` is given; the descriptor and its identity, or an errno value.
std::expected<int, int> open_subfolder(int folder, const std::string& name, struct stat& info,
                                       const struct stat* expected = nullptr)
{
    int opened = ::openat(folder, name.c_str(), FOLDER_FLAGS);
    if (opened < 0) return std::unexpected(errno == ELOOP ? ENOTDIR : errno);
    if (::fstat(opened, &info) != 0) {
        int error = errno;
        ::close(opened);
        return std::unexpected(error);
    }
    // Moved or replaced while its descriptor was let go: the walk would go on somewhere else.
    if (expected && !same_file(info, *expected)) {
        ::close(opened);
        return std::unexpected(ENOENT);
    }
    return opened;
}

}  // namespace

FolderChain::FolderChain(int top)
{
    Level level;
    level.descriptor = top;
    struct stat info {};
    if (::fstat(top, &info) == 0) {
        level.device = info.st_dev;
        level.inode = info.st_ino;
    }
    levels_.push_back(std::move(level));
}

FolderChain::~FolderChain()
{
    for (const auto& level : levels_)
        if (level.descriptor >= 0) ::close(level.descriptor);
}

int FolderChain::current() const
{
    return levels_.back().descriptor;
}

int FolderChain::parent() const
{
    if (levels_.size() < 2) {
        std::fputs("FolderChain::parent at the top folder\n", stderr);
        std::abort();
    }
    return levels_[levels_.size() - 2].descriptor;
}

std::expected<void, int> FolderChain::enter(const std::string& name)
{
    struct stat info {};
    auto opened = open_subfolder(current(), name, info);
    if (!opened) return std::unexpected(opened.error());
    levels_.push_back(Level{name, info.st_dev, info.st_ino, *opened});
    // The shallowest kept level below the top goes; the parent always stays.
    if (depth() + 2 - first_kept_ > MOST_OPEN) {
        ::close(levels_[first_kept_].descriptor);
        levels_[first_kept_].descriptor = -1;
        ++first_kept_;
    }
    return {};
}

std::expected<void, int> FolderChain::leave()
{
    if (depth() == 0) {
        std::fputs("FolderChain::leave at the top folder\n", stderr);
        std::abort();
    }
    if (levels_.back().descriptor >= 0) ::close(levels_.back().descriptor);
    levels_.pop_back();
    if (depth() == 0 || first_kept_ <= depth()) return {};
    return reopen_current();
}

// Opens every level from the top down to the current one again, keeping the deepest ones.
std::expected<void, int> FolderChain::reopen_current()
{
    std::size_t target = depth();
    std::size_t keep_from = target + 2 > MOST_OPEN ? target + 2 - MOST_OPEN : 1;
    int folder = levels_.front().descriptor;
    for (std::size_t index = 1; index <= target; ++index) {
        Level& level = levels_[index];
        struct stat expected {};
        expected.st_dev = level.device;
        expected.st_ino = level.inode;
        struct stat info {};
        auto opened = open_subfolder(folder, level.name, info, &expected);
        if (index > 1 && index - 1 < keep_from) ::close(folder);
        if (!opened) {
            first_kept_ = target + 1;  // nothing below the top is open
            for (std::size_t kept = keep_from; kept < index; ++kept) {
                ::close(levels_[kept].descriptor);
                levels_[kept].descriptor = -1;
            }
            return std::unexpected(opened.error());
        }
        folder = *opened;
        if (index >= keep_from) level.descriptor = folder;
    }
    first_kept_ = keep_from;
    return {};
}

}  // namespace tolvane
