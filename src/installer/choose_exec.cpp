#include "installer/choose_exec.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/archive_names.h"
#include "installer/disk/file_identity.h"
#include "installer/manifest.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr int SEARCH_LEVELS = 5;
// More than the top levels of a real game hold before its executable; a hostile tree stops
// here, within a few tens of MiB and well under a second.
constexpr std::size_t SEARCH_ENTRY_LIMIT = 50000;
// Parts of link targets walked (and folders opened beneath the searched levels) in one choice:
// far more than a real game's links take, few enough that hostile targets such as "a/.."
// repeated thousands of times cost a fraction of a second.
constexpr std::size_t LINK_STEP_BUDGET = 50000;
// As the kernel's own limit: a longer chain of links is taken for a loop.
constexpr int LINKS_PER_WALK = 40;
// Hostile targets look the same names up again and again ("a/.." repeated): the answers of this
// many lookups are kept, a few MiB at most.
constexpr std::size_t LOOKUPS_KEPT = 4096;
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::uint32_t TOP_FOLDER = 0;

bool is_archive_kind(std::string_view kind)
{
    return kind == "zip" || kind == "tgz" || kind == "tar.gz";
}

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(descriptor_, other.descriptor_);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    int get() const { return descriptor_; }
    bool valid() const { return descriptor_ >= 0; }
    void release() { descriptor_ = -1; }

private:
    int descriptor_ = -1;
};

Descriptor open_folder_at(int parent, const std::string& name)
{
    return Descriptor(::openat(parent, name.c_str(), FOLDER_FLAGS));
}

Descriptor duplicate(int descriptor)
{
    return Descriptor(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
}

using FolderIdentity = FileIdentity;

class StepBudget {
public:
    bool spend(std::size_t steps)
    {
        if (steps > left_) {
            left_ = 0;
            return false;
        }
        left_ -= steps;
        return true;
    }
    bool spent() const { return left_ == 0; }

private:
    std::size_t left_ = LINK_STEP_BUDGET;
};

// Folders met by the search, each held as its parent and its own name: a deep tree of long
// names costs one name per folder, not a whole path.
struct FolderNode {
    std::uint32_t parent;
    std::uint32_t depth;
    FolderIdentity identity;
    std::string name;
};

class FolderTree {
public:
    explicit FolderTree(FolderIdentity top) { nodes_.push_back({TOP_FOLDER, 0, top, {}}); }

    std::uint32_t add(std::uint32_t parent, std::string name, FolderIdentity identity)
    {
        nodes_.push_back({parent, nodes_[parent].depth + 1, identity, std::move(name)});
        return static_cast<std::uint32_t>(nodes_.size() - 1);
    }

    const FolderNode& operator[](std::uint32_t folder) const { return nodes_[folder]; }

    // The folder's parts from the top, outermost first.
    std::vector<std::uint32_t> chain(std::uint32_t folder) const
    {
        std::vector<std::uint32_t> parts;
        for (; folder != TOP_FOLDER; folder = nodes_[folder].parent) parts.push_back(folder);
        std::reverse(parts.begin(), parts.end());
        return parts;
    }

    fs::path relative_path(std::uint32_t folder, const std::string& name) const
    {
        fs::path path;
        for (std::uint32_t part : chain(folder)) path /= nodes_[part].name;
        return path / name;
    }

private:
    std::vector<FolderNode> nodes_;
};

// Opens a real folder of the tree from the top, part by part, never through a link. The parent
// of the last folder opened stays open, so the folders of one parent cost one call each.
class FolderOpener {
public:
    FolderOpener(int top, const FolderTree& tree) : top_(top), tree_(tree) {}

    Descriptor open(std::uint32_t folder)
    {
        if (folder == TOP_FOLDER) return duplicate(top_);
        std::uint32_t parent = tree_[folder].parent;
        if (parent != open_parent_ || !parent_descriptor_.valid()) {
            parent_descriptor_ = duplicate(top_);
            for (std::uint32_t part : tree_.chain(parent)) {
                if (!parent_descriptor_.valid()) break;
                parent_descriptor_ = open_folder_at(parent_descriptor_.get(), tree_[part].name);
            }
            open_parent_ = parent;
            if (!parent_descriptor_.valid()) return {};
        }
        return open_folder_at(parent_descriptor_.get(), tree_[folder].name);
    }

private:
    int top_;
    const FolderTree& tree_;
    std::uint32_t open_parent_ = TOP_FOLDER;
    Descriptor parent_descriptor_;
};

enum class WalkEnd { Folder, Missing, Refused };

// Follows a path from a real folder the way the kernel would, one part at a time with
// O_NOFOLLOW, so that it can stop at the top folder's edge and at the search's step budget.
// Each part walked, "." and ".." included, is one step; a link's target is read once per walk
// that meets it.
class LinkWalker {
public:
    LinkWalker(FolderTree& tree, std::map<FolderIdentity, std::uint32_t>& real_folders, FolderOpener& opener,
               StepBudget& budget)
        : tree_(tree), real_folders_(real_folders), opener_(opener), budget_(budget)
    {
    }

    // Walks parts from start (open as start_descriptor); the end must be a folder inside the
    // top one. Missing: a part of the path itself (not of a link's target) does not exist.
    WalkEnd walk(std::uint32_t start, int start_descriptor, const std::vector<std::string>& parts)
    {
        if (budget_.spent()) return WalkEnd::Refused;
        base_ = start;
        reached_.clear();
        descriptor_ = duplicate(start_descriptor);
        descriptor_base_ = start;
        descriptor_depth_ = 0;
        pending_.clear();
        for (auto part = parts.rbegin(); part != parts.rend(); ++part) pending_.push_back({*part, false});
        int links_followed = 0;
        while (!pending_.empty()) {
            PendingPart part = std::move(pending_.back());
            pending_.pop_back();
            if (!budget_.spend(1)) return WalkEnd::Refused;
            if (part.name.empty() || part.name == ".") continue;
            if (part.name == "..") {
                if (!reached_.empty()) reached_.pop_back();
                else if (base_ == TOP_FOLDER) return WalkEnd::Refused;  // it would leave the folder
                else base_ = tree_[base_].parent;
                continue;
            }
            Lookup found = look_up(part.name);
            if (found.error != 0)
                return found.error == ENOENT && !part.from_link ? WalkEnd::Missing : WalkEnd::Refused;
            if (found.type == S_IFDIR) {
                reached_.push_back({std::move(part.name), found.identity});
                continue;
            }
            if (found.type != S_IFLNK || ++links_followed > LINKS_PER_WALK || !position_descriptor())
                return WalkEnd::Refused;
            std::string target(PATH_MAX, '\0');
            ssize_t length = ::readlinkat(descriptor_.get(), part.name.c_str(), target.data(), target.size());
            // An absolute target names a place outside the folder, whatever it points at now.
            if (length <= 0 || static_cast<std::size_t>(length) >= target.size() || target[0] == '/')
                return WalkEnd::Refused;
            target.resize(static_cast<std::size_t>(length));
            push_target_parts(target);
        }
        return WalkEnd::Folder;
    }

    FolderIdentity reached_identity() const
    {
        return reached_.empty() ? tree_[base_].identity : reached_.back().identity;
    }

    // The folder the last walk reached, added to the tree where it is new.
    std::uint32_t place_reached()
    {
        std::uint32_t folder = base_;
        for (auto& part : reached_) {
            auto [known, added] = real_folders_.try_emplace(part.identity, 0);
            if (added) known->second = tree_.add(folder, part.name, part.identity);
            folder = known->second;
        }
        return folder;
    }

    // The folder the last walk reached, opened; invalid when it cannot be.
    int reached_descriptor() { return position_descriptor() ? descriptor_.get() : -1; }

private:
    struct PendingPart {
        std::string name;
        bool from_link;
    };
    struct ReachedPart {
        std::string name;
        FolderIdentity identity;
    };
    struct Lookup {
        int error = 0;
        mode_t type = 0;
        FolderIdentity identity{};
    };

    // The type of name in the walk's folder, from the kept answers where it was looked up before.
    Lookup look_up(const std::string& name)
    {
        FolderIdentity folder = reached_identity();
        std::string key(reinterpret_cast<const char*>(&folder), sizeof folder);
        key += name;
        if (auto kept = lookups_.find(key); kept != lookups_.end()) return kept->second;
        Lookup lookup;
        struct stat info {};
        if (!position_descriptor()) {
            lookup.error = EIO;
            return lookup;
        }
        if (::fstatat(descriptor_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            lookup.error = errno;
        } else {
            lookup.type = info.st_mode & S_IFMT;
            lookup.identity = identity_of(info);
        }
        if (lookups_.size() < LOOKUPS_KEPT) lookups_.emplace(std::move(key), lookup);
        return lookup;
    }

    // Pushed last part first, so the first part is walked next.
    void push_target_parts(std::string_view target)
    {
        std::size_t end = target.size();
        for (;;) {
            std::size_t slash = end == 0 ? std::string_view::npos : target.rfind('/', end - 1);
            std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
            pending_.push_back({std::string(target.substr(begin, end - begin)), true});
            if (slash == std::string_view::npos) break;
            end = slash;
        }
    }

    // Brings the descriptor to the walk's place: reopened from the top when the walk climbed
    // above it, then down the folders reached since.
    bool position_descriptor()
    {
        if (!descriptor_.valid() || descriptor_base_ != base_ || descriptor_depth_ > reached_.size()) {
            if (!budget_.spend(tree_[base_].depth + 1)) return false;
            descriptor_ = opener_.open(base_);
            descriptor_base_ = base_;
            descriptor_depth_ = 0;
            if (!descriptor_.valid()) return false;
        }
        for (; descriptor_depth_ < reached_.size(); ++descriptor_depth_) {
            if (!budget_.spend(1)) return false;
            descriptor_ = open_folder_at(descriptor_.get(), reached_[descriptor_depth_].name);
            if (!descriptor_.valid()) return false;
        }
        return true;
    }

    FolderTree& tree_;
    std::map<FolderIdentity, std::uint32_t>& real_folders_;
    FolderOpener& opener_;
    StepBudget& budget_;
    std::uint32_t base_ = TOP_FOLDER;
    std::vector<ReachedPart> reached_;
    std::vector<PendingPart> pending_;
    std::unordered_map<std::string, Lookup> lookups_;
    Descriptor descriptor_;
    std::uint32_t descriptor_base_ = TOP_FOLDER;
    std::size_t descriptor_depth_ = 0;
};

// Names in a folder, up to limit, in directory order.
std::vector<std::string> folder_names(int folder, std::size_t limit, int& failure)
{
    std::vector<std::string> names;
    // Opened afresh rather than duplicated: a duplicate would share its reading position.
    Descriptor listed(::openat(folder, ".", FOLDER_FLAGS));
    DIR* stream = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
    if (!stream) {
        failure = errno;
        return names;
    }
    listed.release();  // the stream owns it now
    while (names.size() < limit) {
        const dirent* entry = ::readdir(stream);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

// An entry as the search meets it: its name, what stat says of it, and its path from the top.
using EntryTest = std::function<bool(std::string_view name, const struct stat& info, const std::function<fs::path()>& path)>;

// Whether a failed call says the disk or the system failed, rather than what the build holds
// (a name that is gone, no folder, a link).
bool is_system_failure(int error)
{
    return error != 0 && error != ENOENT && error != ENOTDIR && error != ELOOP && error != EACCES;
}

enum class HintTarget { RegularFile, Missing, Other };

// One search of the staging folder: the folders met, the real folders listed and the budget
// for links, shared by the hint's check and the level search.
class FolderSearch {
public:
    explicit FolderSearch(const fs::path& staging)
        : top_(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), tree_(top_identity()),
          opener_(top_.get(), tree_), walker_(tree_, real_folders_, opener_, budget_)
    {
        if (!top_.valid()) note_failure(errno);
        real_folders_.emplace(tree_[TOP_FOLDER].identity, TOP_FOLDER);
    }

    // The first failure of the disk or the system the search met, 0 when none: a choice made
    // without part of the folder is no choice.
    int failure() const { return failure_; }

    // What the relative path names, its folders walked within the top folder.
    HintTarget hint_target(const fs::path& relative)
    {
        if (!top_.valid()) return HintTarget::Other;
        std::vector<std::string> parents;
        for (const auto& part : relative.parent_path()) parents.push_back(part.native());
        WalkEnd end = walker_.walk(TOP_FOLDER, top_.get(), parents);
        if (end == WalkEnd::Missing) return HintTarget::Missing;
        int parent = end == WalkEnd::Folder ? walker_.reached_descriptor() : -1;
        if (parent < 0) return HintTarget::Other;
        struct stat info {};
        if (::fstatat(parent, relative.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? HintTarget::Missing : HintTarget::Other;
        return S_ISREG(info.st_mode) ? HintTarget::RegularFile : HintTarget::Other;
    }

    // Breadth by levels: every entry of a level is tested, in path order, before any folder of
    // that level is entered. Folders named "*.app" are never entered, nor folders outside the
    // searched one; each real folder is listed once, whatever links lead to it.
    std::optional<fs::path> find(const EntryTest& matches)
    {
        if (!top_.valid()) return std::nullopt;
        std::set<FolderIdentity> listed_folders{tree_[TOP_FOLDER].identity};
        std::size_t listed_entries = 0;
        std::vector<FolderToList> folders{{TOP_FOLDER, TOP_FOLDER}};
        for (int level = 0; level < SEARCH_LEVELS && !folders.empty(); ++level) {
            std::vector<FolderToList> next;
            // Folders come in path order and each one's names are sorted: entries are met in path order.
            for (const FolderToList& folder : folders) {
                if (listed_entries >= SEARCH_ENTRY_LIMIT) break;
                std::uint32_t depth = tree_[folder.real].depth;
                if (depth > SEARCH_LEVELS && !budget_.spend(depth)) continue;
                Descriptor opened = opener_.open(folder.real);
                if (!opened.valid()) {
                    note_failure(errno);
                    continue;
                }
                int unlisted = 0;
                std::vector<std::string> names = folder_names(opened.get(), SEARCH_ENTRY_LIMIT - listed_entries, unlisted);
                note_failure(unlisted);
                listed_entries += names.size();
                std::sort(names.begin(), names.end());
                for (auto& name : names) {
                    struct stat info {};
                    if (::fstatat(opened.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                        note_failure(errno);
                        continue;
                    }
                    auto path = [&] { return tree_.relative_path(folder.shown, name); };
                    if (matches(name, info, path)) return path();
                    if (fs::path(name).extension() == ".app") continue;
                    auto entered = folder_to_enter(folder, opened.get(), name, info, listed_folders);
                    if (entered) next.push_back(*entered);
                }
            }
            folders = std::move(next);
        }
        return std::nullopt;
    }

private:
    // A folder as the search shows it (through the links that led to it) and as it really is.
    struct FolderToList {
        std::uint32_t shown;
        std::uint32_t real;
    };

    FolderIdentity top_identity() const
    {
        struct stat info {};
        if (!top_.valid() || ::fstat(top_.get(), &info) != 0) return {};
        return identity_of(info);
    }

    // The folder the entry is, or a link leads to when its target lies inside the top folder;
    // nothing for anything else or for a folder listed already.
    std::optional<FolderToList> folder_to_enter(const FolderToList& folder, int opened, std::string& name,
                                                const struct stat& info, std::set<FolderIdentity>& listed_folders)
    {
        if (S_ISDIR(info.st_mode)) {
            FolderIdentity identity = identity_of(info);
            if (!listed_folders.insert(identity).second) return std::nullopt;
            auto [known, added] = real_folders_.try_emplace(identity, 0);
            if (added) known->second = tree_.add(folder.real, name, identity);
            std::uint32_t real = known->second;
            if (folder.shown == folder.real) return FolderToList{real, real};
            return FolderToList{tree_.add(folder.shown, std::move(name), identity), real};
        }
        if (!S_ISLNK(info.st_mode) || walker_.walk(folder.real, opened, {name}) != WalkEnd::Folder) return std::nullopt;
        FolderIdentity identity = walker_.reached_identity();
        if (!listed_folders.insert(identity).second) return std::nullopt;
        std::uint32_t real = walker_.place_reached();
        return FolderToList{tree_.add(folder.shown, std::move(name), identity), real};
    }

    void note_failure(int error)
    {
        if (failure_ == 0 && is_system_failure(error)) failure_ = error;
    }

    int failure_ = 0;
    Descriptor top_;
    FolderTree tree_;
    std::map<FolderIdentity, std::uint32_t> real_folders_;
    StepBudget budget_;
    FolderOpener opener_;
    LinkWalker walker_;
};

bool contains_excluded_word(std::string_view lower_name)
{
    static constexpr std::string_view WORDS[] = {"unins", "crash", "setup", "vc_redist", "dxsetup", "ue4prereq"};
    return std::any_of(std::begin(WORDS), std::end(WORDS),
                       [&](std::string_view word) { return lower_name.find(word) != std::string_view::npos; });
}

bool is_shared_library(std::string_view lower_name)
{
    return lower_name.ends_with(".so") || lower_name.find(".so.") != std::string_view::npos;
}

// Only a regular file of the folder itself: never a link, which may lead anywhere. Its mode is
// the one the archive records where it was read while unpacking: a disk that keeps no modes
// shows every file executable, or none.
bool is_game_executable(std::string_view name, const struct stat& info, bool executable)
{
    if (!S_ISREG(info.st_mode)) return false;
    std::string lower = ascii_lower(name);
    if (contains_excluded_word(lower)) return false;
    if (lower.size() >= 4 && lower.ends_with(".exe")) return true;
    return executable && !is_shared_library(lower);
}

std::string without_leading_dot_slashes(std::string text)
{
    std::string_view rest = text;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    return std::string(rest);
}

std::string found_path_text(const std::optional<fs::path>& found)
{
    return found ? relative_path_text(fs::path(), *found) : std::string();
}

std::string search_without_hint(FolderSearch& search, std::string_view kind, const std::string& placed_name,
                                const ArchiveModes* modes)
{
    if (!is_archive_kind(kind)) return placed_name;
    return found_path_text(search.find([&](std::string_view name, const struct stat& info, const auto& path) {
        bool executable = modes ? S_ISREG(info.st_mode) && modes->executables.contains(relative_path_text(fs::path(), path()))
                                : (info.st_mode & S_IXUSR) != 0;
        return is_game_executable(name, info, executable);
    }));
}

}  // namespace

namespace {

std::string choose_exec_in(FolderSearch& search, std::string_view kind, const std::string& placed_name,
                           const std::string& exec_hint, const ArchiveModes* modes)
{
    if (exec_hint.empty()) return search_without_hint(search, kind, placed_name, modes);
    std::string hint = exec_hint;
    std::replace(hint.begin(), hint.end(), '\\', '/');
    // A hint leaving the game folder, or starting at a drive ("C:\game.exe", written for
    // another system), is dropped rather than recorded.
    auto relative = starts_with_drive(hint) ? std::nullopt : safe_relative_path(hint);
    if (!relative) return search_without_hint(search, kind, placed_name, modes);

    // Only a regular file inside the folder is recorded as named: play starts nothing else, and
    // verify and repair know only the files listed.
    HintTarget target = search.hint_target(*relative);
    if (target == HintTarget::RegularFile) return without_leading_dot_slashes(hint);
    std::string wanted = relative->filename().native();
    auto found = search.find([&](std::string_view name, const struct stat& info, const auto&) {
        return S_ISREG(info.st_mode) && name == wanted;
    });
    if (found) return found_path_text(found);
    // A file still to come (the game may make it) keeps its name; a link or a folder does not.
    return target == HintTarget::Missing ? hint : search_without_hint(search, kind, placed_name, modes);
}

}  // namespace

Result<std::string> choose_exec(const fs::path& staging, std::string_view kind, const std::string& placed_name,
                                const std::string& exec_hint, const ArchiveModes* modes)
{
    // One budget for links, whatever the hint makes the choice walk.
    FolderSearch search(staging);
    std::string exec = choose_exec_in(search, kind, placed_name, exec_hint, modes);
    if (int failure = search.failure())
        return std::unexpected(io_app_error("Couldn't choose the file to run in " + staging.string() + ": " +
                                            std::generic_category().message(failure)));
    return exec;
}

}  // namespace tolvane
