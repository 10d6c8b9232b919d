#include "installer/choose_exec.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include <sys/stat.h>

#include "installer/manifest.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr int SEARCH_LEVELS = 5;

bool is_archive_kind(std::string_view kind)
{
    return kind == "zip" || kind == "tgz" || kind == "tar.gz";
}

// Breadth by levels: every entry of a level is tested, in path order, before any folder
// of that level is entered. Folders named "*.app" are never entered.
std::optional<fs::path> level_search(const fs::path& staging, const std::function<bool(const fs::path&)>& matches)
{
    std::vector<fs::path> folders{staging};
    for (int level = 0; level < SEARCH_LEVELS && !folders.empty(); ++level) {
        std::vector<fs::path> entries;
        for (const auto& folder : folders) {
            std::error_code error;
            fs::directory_iterator walk(folder, error);
            if (error) continue;
            for (; walk != fs::directory_iterator(); walk.increment(error)) {
                entries.push_back(walk->path());
                if (error) break;
            }
        }
        sort_by_path(entries);
        folders.clear();
        for (const auto& entry : entries) {
            if (matches(entry)) return entry;
            std::error_code error;
            if (fs::is_directory(entry, error) && entry.extension() != ".app") folders.push_back(entry);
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

bool is_game_executable(const fs::path& entry)
{
    std::string lower = ascii_lower(entry.filename().native());
    if (contains_excluded_word(lower)) return false;
    if (lower.size() >= 4 && lower.ends_with(".exe")) return true;
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) return false;
    return S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) && !is_shared_library(lower);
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
    auto relative = safe_relative_path(hint);
    // A hint leaving the game folder is dropped rather than recorded.
    if (!relative) return search_without_hint(staging, kind, placed_name);

    std::error_code error;
    if (fs::exists(staging / *relative, error)) return without_leading_dot_slashes(hint);
    std::string wanted = relative->filename().native();
    auto found = level_search(staging, [&](const fs::path& entry) { return entry.filename().native() == wanted; });
    return found ? relative_path_text(staging, *found) : hint;
}

}  // namespace tolvane
