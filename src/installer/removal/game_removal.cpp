#include "installer/removal/game_removal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/disk/disk_steps.h"
#include "installer/disk/folder_chain.h"
#include "installer/install_registry.h"
#include "installer/manifest.h"
#include "installer/sorted_names.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::string removal_failure_text(const RemovalFailure& failure)
{
    if (failure.error == EXDEV) return failure.path.string() + " is on another file system";
    return failure.path.string() + ": " + std::generic_category().message(failure.error);
}

namespace {

// Gives its owner full rights on a folder about to be emptied, when this user owns it and
// they lacked. The descriptor names the folder itself, so no link is followed.
bool open_to_owner(int folder)
{
    struct stat info {};
    if (::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    if ((info.st_mode & S_IRWXU) == S_IRWXU) return false;
    // A folder that could not be opened for reading is held by an O_PATH descriptor. A disk
    // without modes answers the removal as before, asked once more.
    DiskFeatures features;
    return set_mode(features, folder, (info.st_mode & 07777) | S_IRWXU);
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

// Unlinks `name` in the folder (a link itself, never what it names; a folder answers EISDIR
// without AT_REMOVEDIR). A folder its owner made read-only is opened up once, then asked
// again. 0 when it is gone, else the errno value.
int unlink_opening(int folder, const char* name, int flags)
{
    if (::unlinkat(folder, name, flags) == 0 || errno == ENOENT) return 0;
    if (!refused(errno) || !open_to_owner(folder)) return errno;
    if (::unlinkat(folder, name, flags) == 0 || errno == ENOENT) return 0;
    return errno;
}

// Enters the subfolder `name`, opening it up first when its owner made it unreadable.
std::expected<void, int> enter_opening(FolderChain& chain, const std::string& name, dev_t device)
{
    auto down = chain.enter(name);
    if (!down && refused(down.error()) && open_subfolder_to_owner(chain.current(), name, device)) down = chain.enter(name);
    return down;
}

bool is_named_last(NamesLast names_last, std::string_view name)
{
    return std::find(names_last.begin(), names_last.end(), name) != names_last.end();
}

// The names the top folder keeps to the end go, in their order, then the folder itself (with
// RemoveWhenEmpty, only when it can: nothing else is left in it and this user may remove it).
enum class TopFolder { Remove, RemoveWhenEmpty };

std::expected<void, RemovalFailure> remove_names_last(int top, const fs::path& folder, NamesLast names_last,
                                                      TopFolder top_folder)
{
    for (const char* name : names_last) {
        struct stat info {};
        if (::fstatat(top, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode)) continue;
        if (int error = unlink_opening(top, name, 0); error != 0) return std::unexpected(RemovalFailure{error, folder / name});
    }
    // A folder left to the files the game wrote there stays, as does one this user may not remove.
    if (::rmdir(folder.c_str()) == 0 || errno == ENOENT || top_folder == TopFolder::RemoveWhenEmpty) return {};
    return std::unexpected(RemovalFailure{errno, folder});
}

// Opens the top folder of a removal, never through a link; nothing when it is not there.
std::expected<std::optional<int>, RemovalFailure> open_top(const fs::path& folder)
{
    int top = ::open(folder.c_str(), FOLDER_FLAGS);
    if (top >= 0) return top;
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(RemovalFailure{errno == ELOOP ? ENOTDIR : errno, folder});
}

// The paths a game folder's own lists name (its build's, and those of placements there that
// did not finish). A list that is there but cannot be read fails: what it names is unknown.
std::expected<ListedPaths, RemovalFailure> own_listed_paths(const fs::path& folder)
{
    std::array<ListedPaths, 2> lists;
    std::array<const char*, 2> list_files{MANIFEST_FILE, PLACING_FILE};
    for (std::size_t index = 0; index < lists.size(); ++index) {
        auto opened = ListedPaths::open(folder, list_files[index]);
        struct stat info {};
        if (!opened && ::lstat((folder / list_files[index]).c_str(), &info) == 0)
            return std::unexpected(RemovalFailure{EBADMSG, folder / list_files[index]});
        if (opened) lists[index] = std::move(*opened);
    }
    return ListedPaths::either(std::move(lists[0]), std::move(lists[1]));
}

// Removes each listed path by its own name, in path order, entering only the folders on the
// way, and then those folders where they are left empty.
std::expected<void, RemovalFailure> remove_listed_paths(const fs::path& folder, int top, ListedPaths listed)
{
    FolderChain chain(top);
    struct stat top_info {};
    (void)::fstat(top, &top_info);
    std::vector<std::string> entered;
    auto failed = [&](int error, const std::string& name) {
        fs::path where = folder;
        for (const auto& part : entered) where /= part;
        if (!name.empty()) where /= name;
        return std::unexpected(RemovalFailure{error, where});
    };
    // Back up to `depth`, removing each folder left that holds nothing more. A folder that stays
    // (the game's files in it, or one this user may not remove) is no listed file.
    auto leave_to = [&](std::size_t depth) -> int {
        while (entered.size() > depth) {
            std::string left = std::move(entered.back());
            if (auto up = chain.leave(); !up) return up.error();
            entered.pop_back();
            (void)unlink_opening(chain.current(), left.c_str(), AT_REMOVEDIR);
        }
        return 0;
    };
    while (auto relative = listed.next_path()) {
        std::vector<std::string> parts;
        for (const auto& part : fs::path(*relative)) parts.push_back(part.string());
        if (parts.empty()) continue;
        std::string name = std::move(parts.back());
        parts.pop_back();
        std::size_t common = 0;
        while (common < parts.size() && common < entered.size() && parts[common] == entered[common]) ++common;
        if (int error = leave_to(common); error != 0) return failed(error, "");
        bool reached = true;
        for (std::size_t index = common; index < parts.size() && reached; ++index) {
            auto down = enter_opening(chain, parts[index], top_info.st_dev);
            // A folder on the way that is gone leaves nothing there; one that is a link or a file
            // now is not the game folder's, and nothing is removed through it.
            if (!down && (down.error() == ENOENT || down.error() == ENOTDIR)) reached = false;
            else if (!down) return failed(down.error(), parts[index]);
            else entered.push_back(parts[index]);
            if (reached && !chain.on_top_device()) return failed(EXDEV, "");
        }
        if (!reached) continue;
        // A folder where the build had a file is not the build's.
        if (int error = unlink_opening(chain.current(), name.c_str(), 0); error != 0 && error != EISDIR)
            return failed(error, name);
    }
    if (int error = leave_to(0); error != 0) return failed(error, "");
    return {};
}

// The build's files that an update placed through a link of the user's (a folder moved to
// another disk and linked back) lie outside the tree: each goes by its listed path while it holds
// the listed bytes, then the folders this leaves empty there. Any other file there is the user's
// and stays, and so does the link, for the tree's removal.
std::expected<void, RemovalFailure> remove_listed_files_behind_links(const fs::path& folder)
{
    std::optional<RemovalFailure> failure;
    (void)read_manifest_entries(folder, [&](FileEntry&& entry) {
        auto relative = entry.l || failure ? std::nullopt : safe_relative_path(entry.p);
        if (!relative) return;
        fs::path current = folder;
        bool behind_link = false;
        for (const auto& part : relative->parent_path()) {
            current /= part;
            struct stat info {};
            if (::lstat(current.c_str(), &info) != 0) return;
            behind_link = S_ISLNK(info.st_mode);
            if (behind_link) break;
            if (!S_ISDIR(info.st_mode)) return;
        }
        if (!behind_link) return;
        // Up to the link, which no folder removal passes.
        if (auto removed = remove_file_if_unchanged(folder, *relative, entry.s, entry.h); !removed)
            failure = removed.error();
    });
    if (failure) return std::unexpected(*failure);
    return {};
}

}  // namespace

bool holds_listed_bytes(const fs::path& file, std::uint64_t size, const std::string& digest)
{
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size)
        return false;
    auto found = file_sha256_hex(file);
    return found && *found == digest;
}

void prune_empty_folders(fs::path folder, const fs::path& top)
{
    while (folder != top && folder.native().starts_with(top.native() + "/")) {
        if (::rmdir(folder.c_str()) != 0) break;
        folder = folder.parent_path();
    }
}

std::expected<bool, RemovalFailure> remove_file_if_unchanged(const fs::path& game_folder, const fs::path& relative,
                                                             std::uint64_t size, const std::string& digest)
{
    fs::path file = game_folder / relative;
    if (!holds_listed_bytes(file, size, digest)) return false;
    if (::unlink(file.c_str()) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(RemovalFailure{errno, file});
    }
    prune_empty_folders(file.parent_path(), game_folder);
    return true;
}

// Both lists come in path order, so one pass finds the dropped paths, and a folder is left for
// good once the list moves past it. Those behind a user's link are looked up in the old list
// (the game folder's, still in place) for the bytes they were installed with.
void remove_dropped_files(const fs::path& game_folder, const NextPath& next_dropped,
                          const std::function<DroppedPlace(const std::string&)>& place_of)
{
    fs::path left_folder;
    std::set<std::string> behind_links;
    while (auto dropped = next_dropped()) {
        const std::string& relative = *dropped;
        DroppedPlace place = place_of(relative);
        if (place == DroppedPlace::OutOfReach) continue;
        if (place == DroppedPlace::BehindUsersLink) {
            behind_links.insert(relative);
            continue;
        }
        fs::path target = game_folder / relative;
        struct stat info {};
        if (::lstat(target.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) ::unlink(target.c_str());
        fs::path parent = target.parent_path();
        if (parent == left_folder) continue;
        if (!left_folder.empty()) prune_empty_folders(left_folder, game_folder);
        left_folder = std::move(parent);
    }
    if (!left_folder.empty()) prune_empty_folders(left_folder, game_folder);
    if (behind_links.empty()) return;
    (void)read_manifest_entries(game_folder, [&](FileEntry&& entry) {
        if (entry.l || !behind_links.contains(entry.p)) return;
        // What stays there is the user's, as the next uninstall keeps it too.
        (void)remove_file_if_unchanged(game_folder, entry.p, entry.s, entry.h);
    });
}

std::expected<void, RemovalFailure> remove_folder_tree(const fs::path& folder, NamesLast names_last)
{
    auto opened = open_top(folder);
    if (!opened) {
        if (opened.error().error != ENOTDIR) return std::unexpected(opened.error());
        // A link or a file in the folder's place goes as one name.
        if (::unlink(folder.c_str()) != 0 && errno != ENOENT) return std::unexpected(RemovalFailure{errno, folder});
        return {};
    }
    if (!*opened) return {};
    int top = **opened;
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
    // Per level, the names not removed yet; each folder is listed once, as it is entered.
    std::vector<SortedNames> left;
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
            if (int error = unlink_opening(chain.current(), emptied.c_str(), AT_REMOVEDIR); error != 0)
                return failed(error, emptied);
            continue;
        }
        std::string name = *next;
        if (chain.depth() == 0 && is_named_last(names_last, name)) {
            struct stat info {};
            if (::fstatat(chain.current(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode))
                continue;
        }
        int error = unlink_opening(chain.current(), name.c_str(), 0);
        if (error == 0) continue;
        if (error != EISDIR) return failed(error, name);
        auto down = enter_opening(chain, name, top_info.st_dev);
        if (!down) return failed(down.error(), name);
        relative = relative.empty() ? name : relative + "/" + name;
        // Whatever is mounted inside is another file system's, never the tree's.
        if (!chain.on_top_device()) return failed(EXDEV, "");
        names = SortedNames::read(chain.current());
        if (!names && refused(names.error()) && open_to_owner(chain.current())) names = SortedNames::read(chain.current());
        if (!names) return failed(names.error(), "");
        left.push_back(std::move(*names));
    }
    // Until the names kept to the end go, the folder still says whose it is.
    return remove_names_last(chain.current(), folder, names_last, TopFolder::Remove);
}

std::expected<void, RemovalFailure> remove_game_files(const fs::path& folder, GameFilesScope scope, NamesLast names_last)
{
    // Everything goes whatever the lists say; only the listed scope needs them whole.
    std::optional<ListedPaths> listed;
    if (scope == GameFilesScope::Listed) {
        auto read = own_listed_paths(folder);
        if (!read) return std::unexpected(read.error());
        listed = std::move(*read);
    }
    if (auto behind = remove_listed_files_behind_links(folder); !behind) return behind;
    if (scope == GameFilesScope::Everything) return remove_folder_tree(folder, names_last);
    auto opened = open_top(folder);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return {};
    int top = **opened;
    // The chain owns the top folder's descriptor; the record files go through one of their own.
    int kept = ::dup(top);
    auto removed = remove_listed_paths(folder, top, std::move(*listed));
    if (removed && kept < 0) removed = std::unexpected(RemovalFailure{errno, folder});
    if (removed) removed = remove_names_last(kept, folder, names_last, TopFolder::RemoveWhenEmpty);
    if (kept >= 0) ::close(kept);
    return removed;
}

}  // namespace tolvane
