#include "installer/choose_exec.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "installer/archive_names.h"
#include "installer/manifest.h"
#include "state/file_io.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr int SEARCH_LEVELS = 5;
// More than the top levels of a real game hold before its executable; a hostile tree stops
// here, within a few tens of MiB and well under a second.
constexpr std::size_t SEARCH_ENTRY_LIMIT = 50000;

bool is_archive_kind(std::string_view kind)
{
    return kind == "zip" || kind == "tgz" || kind == "tar.gz";
}

using FolderIdentity = std::pair<dev_t, ino_t>;

// The identity of the real folder the entry is, or a link leads to when its target lies inside
// the searched folder (given resolved); nothing for anything else. Info is the entry's own.
std::optional<FolderIdentity> folder_to_enter(const fs::path& entry, struct stat info, const fs::path& resolved_top)
{
    if (S_ISLNK(info.st_mode)) {
        std::error_code error;
        fs::path target = fs::canonical(entry, error);
        if (error || !lies_within(target, resolved_top) || ::stat(target.c_str(), &info) != 0) return std::nullopt;
    }
    if (!S_ISDIR(info.st_mode)) return std::nullopt;
    return FolderIdentity{info.st_dev, info.st_ino};
}

// Breadth by levels: every entry of a level is tested, in path order, before any folder
// of that level is entered. Folders named "*.app" are never entered, nor folders outside the
// searched one; each real folder is listed once, whatever links lead to it.
using EntryTest = std::function<bool(const fs::path&, const struct stat&)>;

std::optional<fs::path> level_search(const fs::path& staging, const EntryTest& matches)
{
    std::error_code error;
    fs::path resolved_top = fs::canonical(staging, error);
    struct stat info {};
    if (error || ::stat(resolved_top.c_str(), &info) != 0) return std::nullopt;
    auto top = folder_to_enter(resolved_top, info, resolved_top);
    if (!top) return std::nullopt;
    std::set<FolderIdentity> listed_folders{*top};
    std::size_t listed_entries = 0;
    std::vector<fs::path> folders{staging};
    for (int level = 0; level < SEARCH_LEVELS && !folders.empty(); ++level) {
        std::vector<fs::path> entries;
        for (const auto& folder : folders) {
            fs::directory_iterator walk(folder, error);
            if (error) continue;
            for (; walk != fs::directory_iterator() && listed_entries < SEARCH_ENTRY_LIMIT; walk.increment(error)) {
                entries.push_back(walk->path());
                ++listed_entries;
                if (error) break;
            }
        }
        sort_by_path(entries);
        folders.clear();
        for (const auto& entry : entries) {
            if (::lstat(entry.c_str(), &info) != 0) continue;
            if (matches(entry, info)) return entry;
            if (entry.extension() == ".app") continue;
            auto folder = folder_to_enter(entry, info, resolved_top);
            if (folder && listed_folders.insert(*folder).second) folders.push_back(entry);
        }
    }
    return std::nullopt;
}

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

// Only a regular file of the folder itself: never a link, which may lead anywhere.
bool is_game_executable(const fs::path& entry, const struct stat& info)
{
    if (!S_ISREG(info.st_mode)) return false;
    std::string lower = ascii_lower(entry.filename().native());
    if (contains_excluded_word(lower)) return false;
    if (lower.size() >= 4 && lower.ends_with(".exe")) return true;
    return (info.st_mode & S_IXUSR) && !is_shared_library(lower);
}

std::string without_leading_dot_slashes(std::string text)
{
    std::string_view rest = text;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    return std::string(rest);
}

std::string search_without_hint(const fs::path& staging, std::string_view kind, const std::string& placed_name)
{
    if (!is_archive_kind(kind)) return placed_name;
    auto found = level_search(staging, is_game_executable);
    return found ? relative_path_text(staging, *found) : std::string();
}

}  // namespace

std::string choose_exec(const fs::path& staging, std::string_view kind, const std::string& placed_name,
                        const std::string& exec_hint)
{
    if (exec_hint.empty()) return search_without_hint(staging, kind, placed_name);
    std::string hint = exec_hint;
    std::replace(hint.begin(), hint.end(), '\\', '/');
    // A hint leaving the game folder, or starting at a drive ("C:\game.exe", written for
    // another system), is dropped rather than recorded.
    auto relative = starts_with_drive(hint) ? std::nullopt : safe_relative_path(hint);
    if (!relative) return search_without_hint(staging, kind, placed_name);

    // The hint counts only where it stays inside the folder, links on its way included.
    std::error_code named_error, top_error;
    fs::path named = fs::canonical(staging / *relative, named_error);
    fs::path resolved_top = fs::canonical(staging, top_error);
    if (!named_error && !top_error && lies_within(named, resolved_top)) return without_leading_dot_slashes(hint);
    std::string wanted = relative->filename().native();
    auto found = level_search(
        staging, [&](const fs::path& entry, const struct stat& info) {
        return S_ISREG(info.st_mode) && entry.filename().native() == wanted;
    });
    return found ? relative_path_text(staging, *found) : hint;
}

}  // namespace tolvane
