#include "installer/folder_chain.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/install_registry.h"
#include "installer/manifest.h"
#include "installer/sorted_names.h"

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
    if (expected && (info.st_dev != expected->st_dev || info.st_ino != expected->st_ino)) {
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

std::string removal_failure_text(const RemovalFailure& failure)
{
    if (failure.error == EXDEV) return failure.path.string() + " is on another file system";
    return failure.path.string() + ": " + std::generic_category().message(failure.error);
}

namespace {

// The top folder's own files, in the order they go once everything else is gone.
constexpr std::array<const char*, 3> GAME_FOLDER_FILES_LAST{PLACING_FILE, MANIFEST_FILE, INSTALL_RECORD_FILE};

bool goes_last(const std::string& name)
{
    return std::find(GAME_FOLDER_FILES_LAST.begin(), GAME_FOLDER_FILES_LAST.end(), name) != GAME_FOLDER_FILES_LAST.end();
}

// Gives its owner full rights on a folder about to be emptied, when this user owns it and
// they lacked. The descriptor names the folder itself, so no link is followed.
bool open_to_owner(int folder)
{
    struct stat info {};
    if (::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    if ((info.st_mode & S_IRWXU) == S_IRWXU) return false;
    mode_t mode = (info.st_mode & 07777) | S_IRWXU;
    if (::fchmod(folder, mode) == 0) return true;
    // A folder that could not be opened for reading is held by an O_PATH descriptor.
    std::string by_descriptor = "/proc/self/fd/" + std::to_string(folder);
    return ::chmod(by_descriptor.c_str(), mode) == 0;
}

// Opens up the subfolder `name` of `parent` (never through a link, only on `device`) so it can be
// entered.
bool open_subfolder_to_owner(int parent, const std::string& name, dev_t device)
{
    int held = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0) return false;
    struct stat info {};
    bool opened = ::fstat(held, &info) == 0 && info.st_dev == device && open_to_owner(held);
    ::close(held);
    return opened;
}

bool refused(int error)
{
    return error == EACCES || error == EPERM;
}

}  // namespace

std::expected<void, RemovalFailure> remove_folder_tree(const fs::path& folder)
{
    int top = ::open(folder.c_str(), FOLDER_FLAGS);
    if (top < 0) {
        if (errno == ENOENT) return {};
        if (errno != ELOOP && errno != ENOTDIR) return std::unexpected(RemovalFailure{errno, folder});
        if (::unlink(folder.c_str()) != 0 && errno != ENOENT) return std::unexpected(RemovalFailure{errno, folder});
        return {};
    }
    FolderChain chain(top);
    struct stat top_info {};
    (void)::fstat(top, &top_info);
    std::string relative;  // the current folder's path below the top
    auto failed = [&](int error, const std::string& name) {
        fs::path where = folder;
        if (!relative.empty()) where /= relative;
        if (!name.empty()) where /= name;
        return std::unexpected(RemovalFailure{error, where});
    };
    // Unlinking removes a link itself, never what it names; a folder answers EISDIR. A folder
    // its owner made read-only is opened up once, then asked again.
    auto unlink_here = [&](const std::string& name, int flags) {
        if (::unlinkat(chain.current(), name.c_str(), flags) == 0 || errno == ENOENT) return 0;
        if (!refused(errno) || !open_to_owner(chain.current())) return errno;
        if (::unlinkat(chain.current(), name.c_str(), flags) == 0 || errno == ENOENT) return 0;
        return errno;
    };
    // Per level, the names not removed yet; each folder is listed once, as it is entered.
    std::vector<SortedNames> left;
    std::vector<std::string> last;
    auto names = SortedNames::read(chain.current());
    if (!names && refused(names.error()) && open_to_owner(chain.current())) names = SortedNames::read(chain.current());
    if (!names) return failed(names.error(), "");
    left.push_back(std::move(*names));
    while (!left.empty()) {
        const std::string* next = left.back().next();
        if (!next) {
            if (int error = left.back().failed(); error != 0) return failed(error, "");
            left.pop_back();
            if (left.empty()) break;
            std::string emptied = chain.name();
            if (auto up = chain.leave(); !up) return failed(up.error(), "");
            relative.resize(relative.size() > emptied.size() ? relative.size() - emptied.size() - 1 : 0);
            if (int error = unlink_here(emptied, AT_REMOVEDIR); error != 0) return failed(error, emptied);
            continue;
        }
        std::string name = *next;
        if (chain.depth() == 0 && goes_last(name)) {
            struct stat info {};
            if (::fstatat(chain.current(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)) {
                last.push_back(std::move(name));
                continue;
            }
        }
        int error = unlink_here(name, 0);
        if (error == 0) continue;
        if (error != EISDIR) return failed(error, name);
        auto down = chain.enter(name);
        if (!down && refused(down.error()) && open_subfolder_to_owner(chain.current(), name, top_info.st_dev))
            down = chain.enter(name);
        if (!down) return failed(down.error(), name);
        relative = relative.empty() ? name : relative + "/" + name;
        // Whatever is mounted inside is another file system's, never the tree's.
        if (!chain.on_top_device()) return failed(EXDEV, "");
        names = SortedNames::read(chain.current());
        if (!names && refused(names.error()) && open_to_owner(chain.current())) names = SortedNames::read(chain.current());
        if (!names) return failed(names.error(), "");
        left.push_back(std::move(*names));
    }
    // The record files go last: until they do, the folder still says whose it is.
    std::sort(last.begin(), last.end(), [](const std::string& left_name, const std::string& right_name) {
        auto rank = [](const std::string& name) {
            return std::find(GAME_FOLDER_FILES_LAST.begin(), GAME_FOLDER_FILES_LAST.end(), name) -
                   GAME_FOLDER_FILES_LAST.begin();
        };
        return rank(left_name) < rank(right_name);
    });
    for (const auto& name : last)
        if (int error = unlink_here(name, 0); error != 0) return failed(error, name);
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) return std::unexpected(RemovalFailure{errno, folder});
    return {};
}

}  // namespace tolvane
