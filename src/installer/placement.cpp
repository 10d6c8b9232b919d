#include "installer/placement.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/install_registry.h"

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

// Every folder from below base down to the parent of base/relative must be a real folder
// (no link); missing ones are created when asked. False when that is not so.
enum class MissingFolders { Create, Refuse };

bool walk_real_folders(const fs::path& base, const fs::path& relative, MissingFolders missing)
{
    fs::path current = base;
    fs::path parent = relative.parent_path();
    for (const auto& part : parent) {
        current /= part;
        struct stat info {};
        if (::lstat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return false;
            continue;
        }
        if (errno != ENOENT || missing == MissingFolders::Refuse) return false;
        if (::mkdir(current.c_str(), 0755) != 0) return false;
    }
    return true;
}

// Removes whatever is at path without following a link: a real folder with its content,
// anything else as one name.
bool remove_entry(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return true;  // nothing readable there counts as absent
    if (S_ISDIR(info.st_mode)) {
        std::error_code error;
        fs::remove_all(path, error);
        return !error;
    }
    return ::unlink(path.c_str()) == 0;
}

// Renames; where the two lie on different file systems (a game folder linked to another disk),
// copies instead, a link as a link.
bool move_entry(const fs::path& source, const fs::path& target)
{
    if (::rename(source.c_str(), target.c_str()) == 0) return true;
    if (errno != EXDEV) return false;
    ::unlink(target.c_str());  // a copy replaces nothing by itself
    std::error_code error;
    fs::copy(source, target, fs::copy_options::copy_symlinks, error);
    return !error;
}

std::set<std::string> safe_path_texts(const Manifest& manifest)
{
    std::set<std::string> texts;
    for (const auto& entry : manifest.files)
        if (auto relative = safe_relative_path(entry.p)) texts.insert(relative->generic_string());
    return texts;
}

// Moves every entry of the new manifest into the existing folder. Gives the relative paths
// moved so far and whether all went.
bool move_in_place(const fs::path& staging, const fs::path& game_folder, const Manifest& manifest,
                   std::vector<fs::path>& moved)
{
    for (const auto& entry : manifest.files) {
        auto relative = safe_relative_path(entry.p);
        if (!relative) return false;
        if (!walk_real_folders(game_folder, *relative, MissingFolders::Create)) return false;
        fs::path target = game_folder / *relative;
        if (!remove_entry(target)) return false;
        if (!move_entry(staging / *relative, target)) return false;
        moved.push_back(*relative);
    }
    return true;
}

void remove_stale_entries(const fs::path& game_folder, const Manifest& old_manifest, const std::set<std::string>& fresh)
{
    std::vector<fs::path> prune;
    std::set<std::string> prune_seen;
    for (const auto& entry : old_manifest.files) {
        auto relative = safe_relative_path(entry.p);
        if (!relative || fresh.contains(relative->generic_string())) continue;
        // Never through a link: the old manifest must not reach outside the folder.
        if (!walk_real_folders(game_folder, *relative, MissingFolders::Refuse)) continue;
        fs::path target = game_folder / *relative;
        struct stat info {};
        if (::lstat(target.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) ::unlink(target.c_str());
        fs::path parent = target.parent_path();
        if (prune_seen.insert(parent.native()).second) prune.push_back(parent);
    }
    sort_by_depth(prune);
    for (fs::path folder : prune) {
        while (folder != game_folder && folder.native().starts_with(game_folder.native() + "/")) {
            if (::rmdir(folder.c_str()) != 0) break;
            folder = folder.parent_path();
        }
    }
}

// Files the game wrote into the old folder (listed by neither manifest) follow the build
// into the new folder, unless the new build put something at their place.
void carry_user_files(const fs::path& old_folder, const fs::path& game_folder, const std::set<std::string>& listed)
{
    if (!is_real_folder(old_folder)) return;
    std::error_code error;
    fs::recursive_directory_iterator walk(old_folder, fs::directory_options::none, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        std::error_code status_error;
        if (walk->symlink_status(status_error).type() == fs::file_type::directory || status_error) continue;
        fs::path relative = walk->path().lexically_relative(old_folder);
        if (listed.contains(relative.generic_string())) continue;
        if (!walk_real_folders(game_folder, relative, MissingFolders::Create)) continue;
        fs::path target = game_folder / relative;
        struct stat info {};
        if (::lstat(target.c_str(), &info) == 0 || errno != ENOENT) continue;
        ::rename(walk->path().c_str(), target.c_str());
    }
}

// Hard-links every file the game wrote into the old folder (listed by neither manifest) into
// the staging folder, unless the new build has something at its place. False when a link
// cannot be made (another file system, no hard links there).
bool link_user_files(const fs::path& game_folder, const fs::path& staging, const std::set<std::string>& listed)
{
    std::error_code error;
    fs::recursive_directory_iterator walk(game_folder, fs::directory_options::none, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        std::error_code status_error;
        auto type = walk->symlink_status(status_error).type();
        if (status_error) return false;
        fs::path relative = walk->path().lexically_relative(game_folder);
        if (type == fs::file_type::directory) {
            // Empty folders stay, as an update file by file leaves them; others come with their files.
            std::error_code empty_error;
            if (fs::is_empty(walk->path(), empty_error) && !empty_error)
                (void)walk_real_folders(staging, relative / "", MissingFolders::Create);
            continue;
        }
        if (listed.contains(relative.generic_string())) continue;
        if (!walk_real_folders(staging, relative, MissingFolders::Create)) continue;
        fs::path target = staging / relative;
        struct stat info {};
        if (::lstat(target.c_str(), &info) == 0 || errno != ENOENT) continue;
        if (::link(walk->path().c_str(), target.c_str()) != 0) return false;
    }
    return !error;
}

// The staging folder, holding the whole new build and the game's own files, takes the game
// folder's place in one step, so a crash leaves the old game or the new one, never a mix.
// The old folder is then at the staging path.
bool exchange_folders(const fs::path& staging, const fs::path& game_folder)
{
    return ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, game_folder.c_str(), RENAME_EXCHANGE) == 0;
}

// The game folder's own files that the installer put into the staging folder, record last.
Result<void> move_game_folder_files(const fs::path& staging, const fs::path& game_folder)
{
    for (const char* name : std::array{MANIFEST_FILE, INSTALL_RECORD_FILE}) {
        struct stat info {};
        if (::lstat((staging / name).c_str(), &info) != 0) continue;
        if (!move_entry(staging / name, game_folder / name))
            return std::unexpected(io_app_error((game_folder / name).string() + ": " + std::strerror(errno)));
    }
    return {};
}

Result<void> swap_folders(const fs::path& root, const std::string& slug, const fs::path& staging,
                          const fs::path& game_folder, const std::vector<fs::path>& moved,
                          const std::set<std::string>& listed)
{
    fs::path trash_parent = root / ".trash";
    fs::path trash = trash_parent / (slug + "-" + std::to_string(::getpid()));
    std::error_code ignored;
    fs::create_directories(trash_parent, ignored);
    fs::remove_all(trash, ignored);
    if (::rename(game_folder.c_str(), trash.c_str()) != 0)
        return std::unexpected(io_app_error(game_folder.string() + ": " + std::strerror(errno)));
    // What the in-place moves already put into the old folder goes back into the build.
    for (const auto& relative : moved) {
        if (!walk_real_folders(staging, relative, MissingFolders::Create)) continue;
        ::rename((trash / relative).c_str(), (staging / relative).c_str());
    }
    if (::rename(staging.c_str(), game_folder.c_str()) != 0)
        return std::unexpected(io_app_error(game_folder.string() + ": " + std::strerror(errno)));
    carry_user_files(trash, game_folder, listed);
    fs::remove_all(trash, ignored);
    ::rmdir(trash_parent.c_str());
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

}  // namespace

void remove_listed_files(const fs::path& folder, const Manifest& manifest)
{
    remove_stale_entries(folder, manifest, {});
}

void sort_by_depth(std::vector<fs::path>& folders)
{
    std::stable_sort(folders.begin(), folders.end(),
                     [](const fs::path& left, const fs::path& right) { return part_count(left) > part_count(right); });
}

Result<void> place_into_game_folder(const fs::path& root, const std::string& slug, const fs::path& staging,
                                    const Manifest& manifest)
{
    struct stat info {};
    if (::stat((root / slug).c_str(), &info) != 0) {
        if (::rename(staging.c_str(), (root / slug).c_str()) != 0)
            return std::unexpected(io_app_error((root / slug).string() + ": " + std::strerror(errno)));
    } else {
        // A game folder that is a link (a game moved to another disk and linked back) stays a
        // link: the build goes where it points, beside the files the game wrote there.
        fs::path game_folder = placement_folder(root / slug);
        Manifest old_manifest = read_manifest(game_folder).value_or(Manifest{});
        std::set<std::string> fresh = safe_path_texts(manifest);
        std::set<std::string> listed = fresh;
        listed.merge(safe_path_texts(old_manifest));
        bool real_folder = is_real_folder(game_folder);
        if (!real_folder || !link_user_files(game_folder, staging, listed) || !exchange_folders(staging, game_folder)) {
            // Where the folders cannot be exchanged, the files move one by one.
            std::vector<fs::path> moved;
            if (real_folder && move_in_place(staging, game_folder, manifest, moved)) {
                remove_stale_entries(game_folder, old_manifest, fresh);
                auto finished = move_game_folder_files(staging, game_folder);
                if (!finished) return finished;
            } else {
                auto swapped = swap_folders(root, slug, staging, game_folder, moved, listed);
                if (!swapped) return swapped;
            }
        }
    }
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    ::rmdir((root / ".staging").c_str());
    return {};
}

}  // namespace tolvane
