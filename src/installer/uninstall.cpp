#include "installer/uninstall.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/download_queue.h"
#include "installer/disk/durable_copy.h"
#include "installer/removal/game_removal.h"
#include "installer/game_locations.h"
#include "installer/install_registry.h"
#include "installer/installed_record.h"
#include "installer/manifest.h"
#include "launch/running_game_records.h"
#include "state/app_state.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {
constexpr int UNINSTALL_WAIT_STEPS = 300;
constexpr std::chrono::milliseconds UNINSTALL_WAIT_STEP{50};

Result<void> removal_failure(const std::string& text)
{
    return fail("uninstall_failed", "Couldn't remove files: " + text);
}

// The game folder's own files, in the order they go once the build's files are gone: the mark
// of the uninstall the very last, so an uninstall cut short anywhere (a kill, an I/O error)
// leaves a game that asks for a repair, never one that looks whole. Cut after the record went,
// the folder holds the mark alone, and the next start or uninstall finishes the job.
constexpr std::array<const char*, 3> GAME_FOLDER_FILES_LAST{MANIFEST_FILE, INSTALL_RECORD_FILE, PLACING_FILE};

// The uninstall's mark lists no path: the game folder's own list names the build's files until
// they are gone, and a later placement takes only what the lists name for the launcher's. It is
// empty, so it takes no block: users uninstall to free a full disk.
constexpr std::string_view UNINSTALL_MARK_TEXT;

// Before the first file goes, the game folder is marked as being changed, as a placement marks
// it: an uninstall cut short leaves a game that asks for a repair. Without the mark nothing is
// removed: a game half removed and unmarked would look whole and start.
Result<void> mark_files_being_removed(DiskFeatures& features, const fs::path& folder)
{
    struct stat info {};
    if (::lstat((folder / PLACING_FILE).c_str(), &info) == 0) return {};
    int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A named temporary in the game folder, where the file system has no unnamed files, goes
    // with the rest of the folder's files.
    bool written = opened >= 0 && write_file_durably(features, opened, PLACING_FILE, UNINSTALL_MARK_TEXT, 0644,
                                                     [](const std::string&) { return true; });
    int cause = errno;
    if (opened >= 0) ::close(opened);
    if (written) return {};
    return fail("uninstall_failed", "Couldn't start removing the game's files: " +
                                        to_valid_utf8((folder / PLACING_FILE).string()) + ": " + std::strerror(cause) +
                                        ". Nothing was removed");
}

bool holds_the_uninstall_mark(const fs::path& folder)
{
    struct stat info {};
    return ::lstat((folder / PLACING_FILE).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// What an uninstall cut after the game's record went leaves: in the game folder, nothing but the
// launcher's own files (or nothing); behind a link, its mark beside the files the game wrote there.
bool left_by_an_uninstall_without_its_record(const fs::path& target, bool linked)
{
    return linked ? holds_the_uninstall_mark(target) : holds_nothing_but_game_folder_own_files(target);
}

// Deletes the game folder when its own record names the game; any other folder stays.
Result<void> remove_game_folder(DiskFeatures& features, const std::string& recorded, const std::string& slug)
{
    // "games/moss/." names the folder "games/moss", also when that is a link: deciding on the
    // spelling would delete through the link. A folder that cannot be the game's is never touched.
    auto folder = usable_game_folder(recorded, slug);
    if (!folder) return removal_failure(recorded + ": not a game folder");
    const fs::path& dir = *folder;
    struct stat info {};
    bool linked = ::lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    // A game folder that is a link (the game moved to another disk and linked back) leads to the
    // folder whose record counts. There only the game's listed files go: what else the folder
    // holds stays with it.
    fs::path target = dir;
    if (linked) {
        std::error_code error;
        target = fs::canonical(dir, error);
        if (error) target.clear();
    }
    auto marker = target.empty() ? std::nullopt : read_install_record(target);
    if (marker && marker->slug == slug) {
        if (auto marked = mark_files_being_removed(features, target); !marked) return marked;
        auto scope = linked ? GameFilesScope::Listed : GameFilesScope::Everything;
        if (auto removed = remove_game_files(target, scope, GAME_FOLDER_FILES_LAST); !removed)
            return removal_failure(removal_failure_text(removed.error()));
    } else if (!target.empty() && left_by_an_uninstall_without_its_record(target, linked)) {
        // An uninstall cut after the record went: what it left goes now, its mark last.
        for (const char* name : GAME_FOLDER_FILES_LAST) {
            if (::unlink((target / name).c_str()) != 0 && errno != ENOENT)
                return removal_failure(to_valid_utf8((target / name).string()) + ": " + std::strerror(errno));
        }
        // The folder a link leads to goes when it is left empty, as after a whole uninstall.
        if (::rmdir(target.c_str()) != 0 && errno != ENOENT && !linked)
            return removal_failure(to_valid_utf8(target.string()) + ": " + std::strerror(errno));
    } else if (!linked) {
        return {};
    }
    // The link goes once nothing of the game's is left behind it.
    if (linked && ::unlink(dir.c_str()) != 0 && errno != ENOENT) return removal_failure(std::strerror(errno));
    return {};
}

std::optional<std::string> unreadable_install_folder(AppState& state, const std::string& slug)
{
    std::shared_lock lock(state.installed_mutex);
    auto found = state.unreadable_installs.find(slug);
    if (found == state.unreadable_installs.end()) return std::nullopt;
    return found->second;
}
}  // namespace

void finish_uninstalls_cut_after_the_record(AppState& state)
{
    std::map<std::string, std::string> unreadable;
    {
        std::shared_lock lock(state.installed_mutex);
        unreadable = state.unreadable_installs;
    }
    bool finished = false;
    for (const auto& [slug, recorded] : unreadable) {
        auto folder = usable_game_folder(recorded, slug);
        if (!folder) continue;
        struct stat info {};
        bool linked = ::lstat(folder->c_str(), &info) == 0 && S_ISLNK(info.st_mode);
        std::error_code error;
        fs::path target = fs::canonical(*folder, error);
        if (error || !holds_the_uninstall_mark(target) || !left_by_an_uninstall_without_its_record(target, linked))
            continue;
        if (!remove_game_folder(state.disk_features, recorded, slug)) continue;
        std::unique_lock lock(state.installed_mutex);
        state.unreadable_installs.erase(slug);
        finished = true;
    }
    if (finished) (void)save_installs_index(state);
}

Result<void> uninstall_task(const AppHandle& app, std::string_view slug)
{
    AppState& state = *app.state;
    std::string game(slug);
    if (auto refused = refuse_running_game(app, game, "Close the game first"); !refused) return refused;
    if (is_download_pending(state, game)) {
        cancel_download(app, game);
        // A running download ends at its next chunk, but an install already under way
        // finishes: wait for the job to leave, so its folder is never deleted under it and
        // its record never comes back after the removal.
        for (int wait = 0; is_download_pending(state, game); ++wait) {
            if (wait == UNINSTALL_WAIT_STEPS) return fail("busy", "Wait for the download to finish");
            app.clock->sleep_for(UNINSTALL_WAIT_STEP);
        }
    }
    // Taken only once no job of the game is left: a job waits for this turn before it places
    // its build. A second uninstall waits here too, then finds the game gone.
    auto turn = state.game_operations.wait_for_turn(game);
    // A start of the game holds the turn until its session is recorded: look again.
    if (auto refused = refuse_running_game(app, game, "Close the game first"); !refused) return refused;
    // Nothing can be removed there: the command forgets the game instead, saying where its files stay.
    if (auto refused = refuse_game_on_disk_not_connected(state, game); !refused) return refused;
    auto record = installed_record(state, game);
    // An entry whose folder was missing or unreadable at start is uninstalled too: whatever of
    // the game is there now goes, and a folder that is gone leaves only the entry to remove.
    auto folder = record ? std::optional<std::string>(record->dir) : unreadable_install_folder(state, game);
    if (!folder) return std::unexpected(std::move(record.error()));
    if (record || usable_game_folder(*folder, game)) {
        auto removed = remove_game_folder(state.disk_features, *folder, game);
        if (!removed) return removed;
    }
    {
        std::unique_lock lock(state.installed_mutex);
        state.installed.erase(game);
        state.unreadable_installs.erase(game);
    }
    auto saved = save_installs_index(state);
    if (!saved) {
        // The index on disk still lists the game, and the next start finds its folder gone: it
        // stays listed here the same way, so a second uninstall finishes the job.
        std::unique_lock lock(state.installed_mutex);
        state.unreadable_installs.insert_or_assign(game, *folder);
    }
    {
        std::lock_guard lock(state.available_updates_mutex);
        state.available_updates.erase(game);
    }
    // Partial files of the game outlive its jobs (a failure, a restart); only one that a job
    // queued since still resumes from stays.
    remove_partial_downloads(state, game);
    emit_to_main(app, "game://uninstalled", nlohmann::json{{"slug", game}});
    if (!saved)
        return fail("uninstall_failed",
                    "The game's files are removed, but the list of installed games couldn't be saved: " +
                        saved.error().message);
    return {};
}

}  // namespace tolvane
