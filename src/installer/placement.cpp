#include "installer/placement.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <span>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "installer/disk/disk_steps.h"
#include "installer/disk/move_entry.h"
#include "installer/removal/game_removal.h"
#include "installer/install_registry.h"
#include "installer/size_text.h"
#include "installer/work_folder.h"
#include "state/file_io.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

std::size_t part_count(const fs::path& path)
{
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

bool is_real_folder(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Links the user put into the game folder where the build has a folder (a folder moved to
// another disk and linked back), by their paths in it: the build is placed through them, and
// they stay.
using FollowedLinks = std::vector<fs::path>;

// Whether `relative` is one of the followed links and still leads to a folder.
bool is_followed_link(const fs::path& base, const fs::path& relative, const FollowedLinks& followed)
{
    struct stat info {};
    return std::find(followed.begin(), followed.end(), relative) != followed.end() &&
           ::stat((base / relative).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Every folder from below base down to the parent of base/relative must be a real folder
// (no link but a followed one); missing ones are created when asked, and with Replace a file
// or link where a folder is needed is removed first. False when that is not so.
enum class MissingFolders { Create, Refuse, Replace };

bool walk_real_folders(const fs::path& base, const fs::path& relative, MissingFolders missing,
                       const FollowedLinks& followed = {})
{
    fs::path current = base;
    fs::path walked;
    fs::path parent = relative.parent_path();
    for (const auto& part : parent) {
        current /= part;
        walked /= part;
        struct stat info {};
        if (::lstat(current.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) continue;
            if (S_ISLNK(info.st_mode) && is_followed_link(base, walked, followed)) continue;
            if (missing != MissingFolders::Replace || ::unlink(current.c_str()) != 0) return false;
        } else if (errno != ENOENT || missing == MissingFolders::Refuse) {
            return false;
        }
        if (::mkdir(current.c_str(), 0755) != 0) return false;
    }
    return true;
}

// The part of `relative` that keeps a file of the game's own from its place in the new build:
// a folder of its path that is a file or link there, or a folder or link at its own place. A
// file of the build at its place replaces it, as a file the build ships. Nothing when it fits.
std::optional<fs::path> path_in_the_way(const fs::path& staging, const fs::path& relative)
{
    fs::path current = staging;
    fs::path blocking;
    for (const auto& part : relative) {
        current /= part;
        blocking /= part;
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) return std::nullopt;  // missing: made as it goes
        bool own_place = blocking == relative;
        if (own_place ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode)) return blocking;
    }
    return std::nullopt;
}

AppError user_files_in_the_way_error(const fs::path& blocking)
{
    return AppError{"user_files_in_the_way",
                    "The update needs the path " + to_valid_utf8(blocking.generic_string()) +
                        ", which holds your own files: move them and try again",
                    0};
}

// Gives a folder that takes an old folder's place that folder's mode, group and extended
// attributes, so an update widens no folder the game or the user narrowed. Best effort: an attribute this
// user may not set stays as it was made.
void copy_folder_attributes(DiskFeatures& features, int old_folder, int new_folder)
{
    struct stat info {};
    if (::fstat(old_folder, &info) != 0) return;
    ssize_t size = ::flistxattr(old_folder, nullptr, 0);
    if (size > 0) {
        std::string names(static_cast<std::size_t>(size), '\0');
        size = ::flistxattr(old_folder, names.data(), names.size());
        names.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        std::string value;
        for (std::size_t start = 0; start < names.size();) {
            const char* name = names.c_str() + start;
            start += std::strlen(name) + 1;
            ssize_t length = ::fgetxattr(old_folder, name, nullptr, 0);
            if (length < 0) continue;
            value.resize(static_cast<std::size_t>(length));
            length = ::fgetxattr(old_folder, name, value.data(), value.size());
            if (length < 0) continue;
            (void)::fsetxattr(new_folder, name, value.data(), static_cast<std::size_t>(length), 0);
        }
    }
    // The group first: a set-group-id bit holds only on a folder of the group.
    struct stat made {};
    if (::fstat(new_folder, &made) == 0 && made.st_gid != info.st_gid) (void)::fchown(new_folder, -1, info.st_gid);
    (void)set_mode(features, new_folder, info.st_mode & 07777);
}

// Every folder of the old game folder that the new one holds too keeps its mode and attributes;
// the folders only the new build brings keep the build's.
void keep_folder_attributes(DiskFeatures& features, const fs::path& old_folder, const fs::path& new_folder)
{
    auto copy_at = [&features](int old_descriptor, const fs::path& target) {
        int descriptor = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) return;
        copy_folder_attributes(features, old_descriptor, descriptor);
        ::close(descriptor);
    };
    int top = ::open(old_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return;
    copy_at(top, new_folder);
    ::close(top);
    (void)walk_in_path_order(old_folder, [&](const WalkedEntry& entry) {
        if (!S_ISDIR(entry.info.st_mode)) return WalkStep::Continue;
        fs::path relative(entry.relative);
        if (!walk_real_folders(new_folder, relative / "", MissingFolders::Refuse)) return WalkStep::Continue;
        int old_descriptor = ::openat(entry.folder, entry.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (old_descriptor < 0) return WalkStep::Continue;
        copy_at(old_descriptor, new_folder / relative);
        ::close(old_descriptor);
        return WalkStep::Continue;
    });
}

// Removes whatever is at path without following a link: a real folder with its content,
// anything else as one name.
bool remove_entry(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return true;  // nothing readable there counts as absent
    if (S_ISDIR(info.st_mode)) return remove_folder_tree(path).has_value();
    return ::unlink(path.c_str()) == 0;
}

// How a build's entry is copied where the game folder lies on another file system (a game folder
// linked to another disk): each named temporary is noted in the staging folder's mark before it
// is made, so a sweep after a kill removes it. The source stays in the staging folder.
CrossingCopy copy_noted_in_mark(DiskFeatures& features, const fs::path& staging, const fs::path& target,
                                std::string beside = {})
{
    return CrossingCopy{[&features, staging, folder = target.parent_path()](const std::string& temporary) {
                            return note_work_file(features, staging, folder / temporary).has_value();
                        },
                        CopiedSource::Stays, std::move(beside)};
}

// Moves an entry of the staging folder into the game folder: a rename, or a copy onto another
// file system. A copy that fails leaves nothing at the target; errno tells why.
bool move_into_place(DiskFeatures& features, const fs::path& staging, const fs::path& source, const fs::path& target)
{
    return move_entry(features, source, target, copy_noted_in_mark(features, staging, target));
}

// The file list that `folder` holds, or an empty one.
ListedPaths listed_in(const fs::path& folder, const char* list_file = MANIFEST_FILE)
{
    auto listed = ListedPaths::open(folder, list_file);
    return listed ? std::move(*listed) : ListedPaths();
}

// Every path the launcher placed in a game folder: its build's list, and the lists of builds
// whose placement there began and did not finish.
ListedPaths placed_in(const fs::path& game_folder)
{
    return ListedPaths::either(listed_in(game_folder), listed_in(game_folder, PLACING_FILE));
}

// Both file lists of an update, asked together: a path is listed when either names it.
struct BothLists {
    ListedPaths fresh;
    ListedPaths old;
    // Without an old list, what the new build ships is taken for the old build's.
    bool old_readable = false;

    static BothLists of(ListedPaths fresh, const fs::path& game_folder)
    {
        bool old_readable = ListedPaths::open(game_folder).has_value();
        return BothLists{std::move(fresh), placed_in(game_folder), old_readable};
    }

    bool contains(std::string_view relative) { return fresh.contains(relative) || old.contains(relative); }
};

// What counts where the disk can't tell whether two spellings are one name.
enum class WhenUnknown { OneName, Apart };

// The paths of a file list by spelling group, on a disk that takes names differing only in case
// for one: whether the list names a path in another spelling is asked of the disk, the group
// only picking the spellings to ask about. Held whole, only on such a disk.
class ListedSpellings {
public:
    explicit ListedSpellings(ListedPaths paths)
    {
        while (auto relative = paths.next_path()) by_group_[group_of(*relative)].push_back(std::move(*relative));
    }

    // The listed spelling other than `relative` itself that names the entry `relative` names
    // under the folder, when one does.
    std::optional<std::string> naming(DiskFeatures& features, const fs::path& folder, const std::string& relative,
                                      WhenUnknown unknown) const
    {
        auto found = by_group_.find(group_of(relative));
        if (found == by_group_.end()) return std::nullopt;
        for (const auto& spelling : found->second) {
            if (spelling == relative) continue;
            auto one = one_path_here(features, folder, relative, spelling, NameProbe::LookOnly);
            if (one.value_or(unknown == WhenUnknown::OneName)) return spelling;
        }
        return std::nullopt;
    }

private:
    static std::string group_of(const std::string& relative)
    {
        std::string group;
        for (const auto& part : fs::path(relative)) group += (group.empty() ? "" : "/") + spelling_group(part.native());
        return group;
    }

    std::map<std::string, std::vector<std::string>> by_group_;
};

// Both lists by spelling group, where the game's disk takes two spellings for one name.
struct BothSpellings {
    ListedSpellings fresh;
    ListedSpellings old;
};

// Whether the game folder's disk takes names that differ only in case for one name, asked with
// the game folder's own files.
bool game_folder_ignores_case(DiskFeatures& features, const fs::path& game_folder)
{
    int folder = ::open(game_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    bool one_case = false;
    for (const char* own : {INSTALL_RECORD_FILE, MANIFEST_FILE})
        one_case = one_case || names_ignore_case(features, folder, own);
    ::close(folder);
    return one_case;
}

// Reads until `bytes` is full or the file ends; how many bytes came, or -1.
ssize_t read_fully(int descriptor, std::span<char> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = ::read(descriptor, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// Whether the game's own file holds exactly the bytes of the build's file at `shipped`.
bool same_bytes(const WalkedEntry& own, const fs::path& shipped)
{
    if (!S_ISREG(own.info.st_mode)) return false;
    int own_file = ::openat(own.folder, own.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int shipped_file = ::open(shipped.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    bool same = own_file >= 0 && shipped_file >= 0 && ::fstat(shipped_file, &info) == 0 && S_ISREG(info.st_mode) &&
                info.st_size == own.info.st_size;
    std::vector<char> own_bytes(same ? 64 * 1024 : 0), shipped_bytes(own_bytes.size());
    while (same) {
        ssize_t own_count = read_fully(own_file, own_bytes);
        ssize_t shipped_count = read_fully(shipped_file, shipped_bytes);
        same = own_count >= 0 && own_count == shipped_count &&
               std::memcmp(own_bytes.data(), shipped_bytes.data(), static_cast<std::size_t>(own_count)) == 0;
        if (own_count == 0) break;
    }
    if (own_file >= 0) ::close(own_file);
    if (shipped_file >= 0) ::close(shipped_file);
    return same;
}

// Moves every entry of the new list into the existing folder, in path order. A file or link
// where the new build has a folder is the old build's or a link, as the game's own files were
// checked to be out of the way: it gives way. Gives how many moved and whether all went; when
// one did not, `failure` names the path and the cause.
bool move_in_place(DiskFeatures& features, const fs::path& staging, const fs::path& game_folder,
                   const FollowedLinks& followed,
                   std::size_t& moved, std::string& failure)
{
    auto failed = [&](const fs::path& path) {
        failure = path.string() + ": " + std::strerror(errno);
        return false;
    };
    ListedPaths fresh = listed_in(staging);
    while (auto relative = fresh.next_path()) {
        fs::path target = game_folder / *relative;
        if (!walk_real_folders(game_folder, *relative, MissingFolders::Replace, followed))
            return failed(target.parent_path());
        if (!remove_entry(target)) return failed(target);
        if (!move_into_place(features, staging, staging / *relative, target)) return failed(target);
        ++moved;
    }
    return true;
}

// The old list's paths that the new one doesn't name, one by one in path order, read as the
// lists are. Where the game folder's disk takes two spellings for one name, a path the new list
// names in another spelling (as the disk answers) is the new build's file now, and stays: those
// are sorted out once the stale paths are known, which holds them in memory there.
NextPath stale_paths(ListedPaths old, ListedPaths fresh, const std::function<std::optional<ListedSpellings>()>& spellings,
                     const std::function<bool(const ListedSpellings&, const std::string&)>& named_by)
{
    auto lists = std::make_shared<std::pair<ListedPaths, ListedPaths>>(std::move(old), std::move(fresh));
    NextPath next = [lists]() -> std::optional<std::string> {
        while (auto relative = lists->first.next_path())
            if (!lists->second.contains(*relative)) return relative;
        return std::nullopt;
    };
    auto fresh_spellings = spellings();
    if (!fresh_spellings) return next;
    auto stale = std::make_shared<std::vector<std::string>>();
    while (auto relative = next()) stale->push_back(std::move(*relative));
    std::erase_if(*stale, [&](const std::string& relative) { return named_by(*fresh_spellings, relative); });
    return [stale, at = std::size_t{0}]() mutable -> std::optional<std::string> {
        if (at == stale->size()) return std::nullopt;
        return (*stale)[at++];
    };
}

bool behind_followed_link(const std::string& relative, const FollowedLinks& followed)
{
    return std::any_of(followed.begin(), followed.end(),
                       [&](const fs::path& link) { return relative.starts_with(link.native() + "/"); });
}

// Files the game wrote into the old folder (listed by neither list) follow the build into the
// new folder, unless the new build put something at their place. The first one that could not
// follow, when one could not: it is still in the old folder.
std::optional<std::string> carry_user_files(const fs::path& old_folder, const fs::path& game_folder, BothLists listed)
{
    if (!is_real_folder(old_folder)) return std::nullopt;
    std::optional<std::string> left;
    auto walked = walk_in_path_order(old_folder, [&](const WalkedEntry& entry) {
        if (S_ISDIR(entry.info.st_mode) || entry.relative == PLACING_FILE || listed.contains(entry.relative))
            return WalkStep::Continue;
        fs::path relative(entry.relative);
        fs::path target = game_folder / relative;
        struct stat info {};
        bool carried = walk_real_folders(game_folder, relative, MissingFolders::Create);
        // What the new build put at its place was checked before anything moved: the same bytes,
        // or a link of the game's giving way.
        if (carried && (::lstat(target.c_str(), &info) == 0 || errno != ENOENT)) return WalkStep::Continue;
        carried = carried && rename_entry(old_folder / relative, target);
        if (!carried && !left) left = std::string(entry.relative);
        return WalkStep::Continue;
    });
    if (!walked && !left) left = std::string();
    return left;
}

// Whether every file the game wrote went into the staging folder.
enum class UserFiles { Linked, NotLinked };

// What the walk over the old game folder found.
struct GameFolderScan {
    UserFiles user_files = UserFiles::Linked;
    // A folder inside on another file system (something mounted there): the game folder can then
    // be neither exchanged nor swapped, since that would carry the mount along.
    bool holds_another_file_system = false;
    // Nor with a link of the user's that the build goes through: it would be left behind.
    FollowedLinks followed_links;
};

// Hard-links every file the game wrote into the old folder (listed by neither list) into the
// staging folder, unless the new build has a file at its place. Where a link cannot be made
// (another file system, no hard links there) the walk goes on checking only: an update never
// deletes the game's own files, so one the new build leaves no place for fails it before
// anything moves, whichever way the build is then placed. A link of the game's gives way.
Result<GameFolderScan> link_user_files(DiskFeatures& features, const fs::path& game_folder, const fs::path& staging,
                                       BothLists listed, const std::optional<BothSpellings>& spellings)
{
    UserFiles linked = UserFiles::Linked;
    struct stat game_info {};
    if (::stat(game_folder.c_str(), &game_info) != 0)
        return std::unexpected(io_app_error(game_folder.string() + ": " + std::strerror(errno)));
    bool another_file_system = false;
    FollowedLinks followed;
    std::optional<fs::path> blocking;
    std::optional<AppError> unreadable;
    // `relative` is the entry's path in the game folder: behind a followed link, the link's
    // path and the path below it.
    std::function<WalkStep(const WalkedEntry&, const std::string&)> visit;
    visit = [&](const WalkedEntry& entry, const std::string& relative_text) {
        fs::path relative(relative_text);
        // An unfinished placement's list is the old folder's own; never carried into the new one.
        if (relative_text == PLACING_FILE) return WalkStep::Continue;
        if (!same_file_system(entry.info, game_info)) another_file_system = true;
        if (S_ISDIR(entry.info.st_mode)) {
            // Empty folders stay, as an update file by file leaves them; others come with their files.
            if (entry.folder_entries == 0 && linked == UserFiles::Linked)
                (void)walk_real_folders(staging, relative / "", MissingFolders::Create);
            return WalkStep::Continue;
        }
        bool listed_old = listed.old.contains(relative_text);
        bool listed_fresh = listed.fresh.contains(relative_text);
        // Where the disk takes two spellings for one name, a path either list names in another
        // spelling is this entry too: the old build's own file, or the game's that the new
        // build would replace. One the disk can't tell about is the game's.
        std::string shipped = relative_text;
        if (spellings && !listed_old && !listed_fresh) {
            listed_old = spellings->old.naming(features, game_folder, relative_text, WhenUnknown::Apart).has_value();
            auto named = listed_old ? std::nullopt
                                    : spellings->fresh.naming(features, game_folder, relative_text, WhenUnknown::OneName);
            listed_fresh = named.has_value();
            if (named) shipped = *named;
        }
        if (listed_old || (listed_fresh && !listed.old_readable)) return WalkStep::Continue;
        if (listed_fresh) {
            // A file the game wrote where the new build ships one: kept, unless it already
            // holds the shipped bytes. A link of the game's gives way.
            if (S_ISLNK(entry.info.st_mode) || same_bytes(entry, staging / shipped)) return WalkStep::Continue;
            blocking = std::move(relative);
            return WalkStep::Stop;
        }
        if (auto in_the_way = path_in_the_way(staging, relative)) {
            if (!S_ISLNK(entry.info.st_mode)) {
                blocking = std::move(in_the_way);
                return WalkStep::Stop;
            }
            // A link of the user's where the build has a folder: the build goes through it, and
            // what lies behind is checked as the game folder's own. One that leads nowhere, or
            // back into the game folder (whose files would then be placed twice), stays too, and
            // the update cannot go on. Links behind it are not followed further.
            if (*in_the_way == relative && relative_text == entry.relative) {
                struct stat target {};
                std::error_code error;
                fs::path leads_to = fs::canonical(game_folder / relative, error);
                fs::path game = fs::canonical(game_folder, error);
                if (::fstatat(entry.folder, entry.name, &target, 0) != 0 || !S_ISDIR(target.st_mode) || error ||
                    lies_within(leads_to, game) || lies_within(game, leads_to)) {
                    blocking = std::move(relative);
                    return WalkStep::Stop;
                }
                followed.push_back(relative);
                linked = UserFiles::NotLinked;
                auto behind = walk_in_path_order(game_folder / relative, [&](const WalkedEntry& inner) {
                    return visit(inner, relative_text + "/" + std::string(inner.relative));
                });
                if (!behind) unreadable = behind.error();
                return blocking || unreadable ? WalkStep::Stop : WalkStep::Continue;
            }
            return WalkStep::Continue;
        }
        if (linked == UserFiles::NotLinked) return WalkStep::Continue;
        fs::path target = staging / relative;
        struct stat info {};
        // A file that could not be linked (its folder not made, an I/O error) is not in the
        // staging folder: an exchange would leave it with the old build.
        bool folders = walk_real_folders(staging, relative, MissingFolders::Create);
        if (folders && ::lstat(target.c_str(), &info) == 0) return WalkStep::Continue;
        if (!folders || errno != ENOENT || ::linkat(entry.folder, entry.name, AT_FDCWD, target.c_str(), 0) != 0)
            linked = UserFiles::NotLinked;
        return WalkStep::Continue;
    };
    auto walked = walk_in_path_order(game_folder, [&](const WalkedEntry& entry) {
        return visit(entry, std::string(entry.relative));
    });
    if (!walked) return std::unexpected(walked.error());
    if (unreadable) return std::unexpected(*unreadable);
    if (blocking) return std::unexpected(user_files_in_the_way_error(*blocking));
    return GameFolderScan{linked, another_file_system, std::move(followed)};
}

AppError user_file_left_error(const fs::path& old_folder, const std::string& relative)
{
    fs::path where = relative.empty() ? old_folder : old_folder / relative;
    return io_app_error("The new build is in place, but your files could not all follow it: " +
                        to_valid_utf8(where.string()) + " is kept where it is. Move it back into the game folder");
}

// The staging folder, holding the whole new build and the game's own files, takes the game
// folder's place in one step, so a crash leaves the old game or the new one, never a mix.
// The old folder is then at the staging path.
bool exchange_folders(const fs::path& staging, const fs::path& game_folder)
{
    return exchange_entries(staging, game_folder);
}

// Before the first file moves in, the game folder lists the new build's paths beside its own
// list, with those of any placement there that did not finish: one cut short (a full disk, a
// kill) leaves no file of the launcher's that the next placement takes for the game's own.
Result<void> list_paths_being_placed(DiskFeatures& features, const fs::path& staging, const fs::path& game_folder)
{
    fs::path written = staging / PLACING_FILE;
    auto done = write_listed_paths_file(written, ListedPaths::either(listed_in(staging), listed_in(game_folder, PLACING_FILE)));
    if (!done) return done;
    bool moved = move_into_place(features, staging, written, game_folder / PLACING_FILE);
    int cause = errno;
    ::unlink(written.c_str());
    if (!moved) return std::unexpected(io_app_error((game_folder / PLACING_FILE).string() + ": " + std::strerror(cause)));
    return {};
}

// The game folder's own files that the installer put into the staging folder, record last,
// each replacing the old one in one step: a cut leaves the old record or the new one, never none.
// Across file systems a copy is made beside the old file and takes its name once whole.
Result<void> move_game_folder_files(DiskFeatures& features, const fs::path& staging, const fs::path& game_folder)
{
    for (const char* name : std::array{MANIFEST_FILE, INSTALL_RECORD_FILE}) {
        struct stat info {};
        if (::lstat((staging / name).c_str(), &info) != 0) continue;
        std::string beside = std::string(WORK_FILE_PREFIX) + "placing-" + name;
        if (!move_entry(features, staging / name, game_folder / name,
                        copy_noted_in_mark(features, staging, game_folder / name, beside)))
            return std::unexpected(io_app_error((game_folder / name).string() + ": " + std::strerror(errno)));
    }
    return {};
}

Result<void> swap_folders(DiskFeatures& features, const fs::path& root, const std::string& slug,
                          const fs::path& staging,
                          const fs::path& game_folder, std::size_t moved)
{
    fs::path trash_parent = root / ".trash";
    fs::path trash = trash_parent / (slug + "-" + std::to_string(::getpid()));
    auto claimed = WorkFolder::claim(features, trash, UnmarkedEntry::Refuse);
    if (!claimed) return std::unexpected(claimed.error());
    if (!rename_entry(game_folder, trash))
        return std::unexpected(io_app_error(game_folder.string() + ": " + std::strerror(errno)));
    // What the in-place moves already put into the old folder (the first entries of the new
    // list) goes back into the build.
    ListedPaths fresh = listed_in(staging);
    for (std::size_t count = 0; count < moved; ++count) {
        auto relative = fresh.next_path();
        if (!relative) break;
        if (!walk_real_folders(staging, *relative, MissingFolders::Create)) continue;
        (void)rename_entry(trash / *relative, staging / *relative);
    }
    if (!rename_entry(staging, game_folder))
        return std::unexpected(io_app_error(game_folder.string() + ": " + std::strerror(errno)));
    auto left = carry_user_files(trash, game_folder, BothLists::of(listed_in(game_folder), trash));
    keep_folder_attributes(features, trash, game_folder);
    // A file of the game's that did not follow stays with the old folder, under a name that no
    // removal of leftovers takes.
    if (left) {
        fs::path kept = trash.native() + "-kept";
        if (!rename_entry(trash, kept)) kept = trash;
        return std::unexpected(user_file_left_error(kept, *left));
    }
    claimed->remove();
    return {};
}

// The folder a game folder link points to; the game folder itself when it is no link.
fs::path placement_folder(const fs::path& game_folder)
{
    struct stat info {};
    if (::lstat(game_folder.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return game_folder;
    std::error_code error;
    fs::path target = fs::canonical(game_folder, error);
    return error ? game_folder : target;
}

AppError not_a_folder_error(const fs::path& game_folder)
{
    return io_app_error(to_valid_utf8(game_folder.string()) +
                        " is neither a folder nor a link to one: move it away and try again");
}

// Where a file at `relative` lands: the file system of the deepest folder of its path that is
// there already, and the outermost folder of the game folder on that file system (the game
// folder itself, or a folder mounted inside it). Never through a link.
struct Landing {
    dev_t device = 0;
    fs::path top;
};

Landing landing_of(const fs::path& game_folder, const std::string& relative, const FollowedLinks& followed)
{
    Landing landing;
    struct stat info {};
    if (::stat(game_folder.c_str(), &info) != 0) return landing;
    landing = Landing{info.st_dev, game_folder};
    fs::path current = game_folder;
    fs::path walked;
    for (const auto& part : fs::path(relative).parent_path()) {
        current /= part;
        walked /= part;
        if (::lstat(current.c_str(), &info) != 0) break;
        if (S_ISLNK(info.st_mode) && is_followed_link(game_folder, walked, followed)) (void)::stat(current.c_str(), &info);
        if (!S_ISDIR(info.st_mode)) break;
        if (info.st_dev != landing.device) landing = Landing{info.st_dev, current};
    }
    return landing;
}

// What copying the build takes on each file system other than the staging folder's: each file
// of the new build in whole blocks, less what the old file it replaces (removed just before)
// held, and the game folder's own two files the same way.
struct RoomNeeded {
    fs::path top;
    std::uint64_t bytes = 0;
};

std::vector<RoomNeeded> room_needed(const fs::path& staging, const fs::path& game_folder, const FollowedLinks& followed)
{
    struct stat staging_info {};
    if (::stat(staging.c_str(), &staging_info) != 0) return {};
    std::vector<std::pair<dev_t, RoomNeeded>> needed;
    auto new_bytes = [&](const fs::path& path, std::uint64_t block) -> std::uint64_t {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
        return (static_cast<std::uint64_t>(info.st_size) + block - 1) / block * block;
    };
    // Only a file that is gone once removed frees its blocks; never counted through a link.
    auto freed_bytes = [&](const std::string& relative) -> std::uint64_t {
        struct stat info {};
        if (!walk_real_folders(game_folder, relative, MissingFolders::Refuse, followed)) return 0;
        if (::lstat((game_folder / relative).c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)
            return 0;
        return static_cast<std::uint64_t>(info.st_blocks) * 512;
    };
    auto add = [&](const std::string& relative) {
        Landing landing = landing_of(game_folder, relative, followed);
        if (landing.top.empty() || landing.device == staging_info.st_dev) return;  // a rename takes no room
        auto found = std::find_if(needed.begin(), needed.end(), [&](const auto& item) { return item.first == landing.device; });
        if (found == needed.end()) found = needed.insert(needed.end(), {landing.device, RoomNeeded{landing.top, 0}});
        struct statvfs info {};
        std::uint64_t block = ::statvfs(landing.top.c_str(), &info) == 0 && info.f_frsize != 0 ? info.f_frsize : 4096;
        std::uint64_t taken = new_bytes(staging / relative, block), freed = freed_bytes(relative);
        if (taken > freed) found->second.bytes += taken - freed;
    };
    ListedPaths fresh = listed_in(staging);
    while (auto relative = fresh.next_path()) add(*relative);
    for (const char* name : {MANIFEST_FILE, INSTALL_RECORD_FILE}) add(name);
    std::vector<RoomNeeded> room;
    for (auto& item : needed) room.push_back(std::move(item.second));
    return room;
}

// Copies onto another file system could run out of room halfway and leave a game that is
// neither build: the room is checked on each before anything moves.
Result<void> check_room_for_copies(const fs::path& staging, const fs::path& game_folder, const FollowedLinks& followed)
{
    for (const auto& needed : room_needed(staging, game_folder, followed)) {
        struct statvfs info {};
        if (::statvfs(needed.top.c_str(), &info) != 0 || info.f_frsize == 0) continue;
        std::uint64_t free_bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
        if (needed.bytes <= free_bytes) continue;
        return std::unexpected(io_app_error("Not enough free space on " + to_valid_utf8(needed.top.string()) +
                                            ": the update needs " + size_text(needed.bytes - free_bytes) +
                                            " more. Free some space and try again"));
    }
    return {};
}

// Copies that stopped partway (the disk filled up after all, a file could not be written) leave
// some files of each build; a repair places the whole build again.
AppError stopped_partway_error(const std::string& failure)
{
    return io_app_error("The update stopped partway: " + to_valid_utf8(failure) + ". Repair the game to mend it");
}

// Whether a placement removes the old build's files that the new one drops.
enum class Stale { Go, Stay };

// What a placement does when a move stops partway: given how many files moved and why it stopped.
using WhenStuck = std::function<Result<void>(std::size_t moved, const std::string& failure)>;

// The build moves into the game folder file by file, listed first as being placed. One that
// stops partway says a repair mends the game, unless `when_stuck` takes over.
Result<void> place_file_by_file(DiskFeatures& features, const fs::path& staging, const fs::path& game_folder,
                                const FollowedLinks& followed,
                                Stale stale, const WhenStuck& when_stuck)
{
    auto listed = list_paths_being_placed(features, staging, game_folder);
    if (!listed) return listed;
    std::size_t moved = 0;
    std::string failure;
    if (!move_in_place(features, staging, game_folder, followed, moved, failure))
        return when_stuck ? when_stuck(moved, failure) : std::unexpected(stopped_partway_error(failure));
    if (stale == Stale::Go) {
        auto spellings = [&]() -> std::optional<ListedSpellings> {
            if (!game_folder_ignores_case(features, game_folder)) return std::nullopt;
            return ListedSpellings(listed_in(staging));
        };
        // An old path the new build's file answers to stays; one the disk can't tell about too.
        auto named_by = [&](const ListedSpellings& fresh, const std::string& relative) {
            return fresh.naming(features, game_folder, relative, WhenUnknown::OneName).has_value();
        };
        // Never through a link of the build's: the old manifest must not reach outside the folder.
        remove_dropped_files(game_folder, stale_paths(placed_in(game_folder), listed_in(staging), spellings, named_by),
                             [&](const std::string& relative) {
                                 if (!walk_real_folders(game_folder, relative, MissingFolders::Refuse, followed))
                                     return DroppedPlace::OutOfReach;
                                 return behind_followed_link(relative, followed) ? DroppedPlace::BehindUsersLink
                                                                                 : DroppedPlace::Own;
                             });
    }
    if (auto finished = move_game_folder_files(features, staging, game_folder); !finished)
        return std::unexpected(when_stuck ? finished.error() : stopped_partway_error(finished.error().message));
    // Everything placed is listed by the game folder's own list now. A list that stays has the
    // next start ask for a repair: the answer says so too.
    if (::unlink((game_folder / PLACING_FILE).c_str()) != 0 && errno != ENOENT) {
        int cause = errno;
        return std::unexpected(stopped_partway_error((game_folder / PLACING_FILE).string() + ": " + std::strerror(cause)));
    }
    return {};
}

}  // namespace

Result<void> refuse_folder_not_made_by_launcher(const fs::path& game_folder, const std::string& slug)
{
    // A link counts by the folder it leads to; anything but a folder is refused by the placement.
    struct stat info {};
    if (::stat(game_folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
    auto record = read_install_record(game_folder);
    if (record && record->slug == slug) return {};
    // An empty folder, or one an uninstall cut after the record went left with the launcher's own
    // files alone.
    if (!record && holds_nothing_but_game_folder_own_files(game_folder)) return {};
    return std::unexpected(AppError{"game_folder",
                                    to_valid_utf8(game_folder.string()) +
                                        " already exists and was not made by the launcher: choose another install "
                                        "folder or move it away",
                                    0});
}

void sort_by_depth(std::vector<fs::path>& folders)
{
    std::stable_sort(folders.begin(), folders.end(),
                     [](const fs::path& left, const fs::path& right) { return part_count(left) > part_count(right); });
}

Result<void> place_into_game_folder(DiskFeatures& features, const fs::path& root, const std::string& slug,
                                    const fs::path& staging, FolderRenames folder_renames)
{
    struct stat info {};
    bool renames = folder_renames == FolderRenames::KeepContent;
    if (::stat((root / slug).c_str(), &info) != 0) {
        // A link that leads nowhere, or round in a loop, is the user's: nothing goes through it.
        if (::lstat((root / slug).c_str(), &info) == 0) return std::unexpected(not_a_folder_error(root / slug));
        if (renames && !rename_entry(staging, root / slug))
            return std::unexpected(io_app_error((root / slug).string() + ": " + std::strerror(errno)));
        if (!renames) {
            if (::mkdir((root / slug).c_str(), 0755) != 0)
                return std::unexpected(io_app_error((root / slug).string() + ": " + std::strerror(errno)));
            return place_file_by_file(features, staging, root / slug, {}, Stale::Stay, {});
        }
    } else {
        // Anything but a folder there is the user's: nothing is renamed or removed through it.
        if (!S_ISDIR(info.st_mode)) return std::unexpected(not_a_folder_error(root / slug));
        // Looked at again: the user may have made the folder while the build was unpacked.
        if (auto refused = refuse_folder_not_made_by_launcher(root / slug, slug); !refused) return refused;
        // A game folder that is a link (a game moved to another disk and linked back) stays a
        // link: the build goes where it points, beside the files the game wrote there.
        fs::path game_folder = placement_folder(root / slug);
        if (!is_real_folder(game_folder)) return std::unexpected(not_a_folder_error(root / slug));
        // Every list is read as it is walked, never held whole: a game of any size updates in
        // fixed memory. A missing or unreadable old list lists nothing.
        auto fresh = ListedPaths::open(staging);
        if (!fresh)
            return std::unexpected(io_app_error((staging / MANIFEST_FILE).string() + ": the new file list cannot be read"));
        std::optional<BothSpellings> spellings;
        if (game_folder_ignores_case(features, game_folder))
            spellings.emplace(BothSpellings{ListedSpellings(listed_in(staging)), ListedSpellings(placed_in(game_folder))});
        auto scan = link_user_files(features, game_folder, staging, BothLists::of(std::move(*fresh), game_folder),
                                    spellings);
        if (!scan) return std::unexpected(scan.error());
        const FollowedLinks& followed = scan->followed_links;
        bool in_place_only = scan->holds_another_file_system || !followed.empty();
        bool exchangeable = scan->user_files == UserFiles::Linked && !in_place_only;
        if (exchangeable) keep_folder_attributes(features, game_folder, staging);
        // After an exchange the staging folder holds the old build. It stays for the caller to
        // remove once the update is reported: thousands of removals can take longer than the
        // update itself.
        if (exchangeable && exchange_folders(staging, game_folder)) return {};
        // Where the folders cannot be exchanged, the files move one by one; onto another file
        // system (the game folder's, or one mounted inside it) they are copied, and no swap can
        // cross to it.
        bool copies = !same_file_system(staging, game_folder) || in_place_only;
        if (copies) {
            auto room = check_room_for_copies(staging, game_folder, followed);
            if (!room) return room;
        }
        // Copies that stop partway, or moves on a disk whose folder renames lose what they hold,
        // leave the game for a repair; other moves that stop fall back to a swap of the folders.
        if (copies || !renames) return place_file_by_file(features, staging, game_folder, followed, Stale::Go, {});
        return place_file_by_file(features, staging, game_folder, followed, Stale::Go,
                                  [&](std::size_t moved, const std::string&) {
                                      return swap_folders(features, root, slug, staging, game_folder, moved);
                                  });
    }
    return {};
}

}  // namespace tolvane
