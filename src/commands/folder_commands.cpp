#include "commands/folder_commands.h"

#include <cerrno>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "cache/response_cache.h"
#include "installer/download_queue.h"
#include "installer/kept_download_move.h"
#include "installer/game_locations.h"
#include "installer/install_registry.h"
#include "installer/installed_record.h"
#include "installer/work_folder.h"
#include "state/app_state.h"
#include "state/file_io.h"
#include "state/folders.h"
#include "state/json_text.h"
#include "state/settings_store.h"
#include "state/text.h"
#include "updates/game_updates.h"

namespace tolvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The checked members of a settings patch; a member of another kind counts as absent.
struct SettingsPatch {
    std::optional<std::string> install_dir;
    std::optional<bool> auto_update_games;
    std::optional<std::string> api_base;
};

Result<SettingsPatch> read_settings_patch(const json& patch)
{
    SettingsPatch read;
    if (!patch.is_object()) return read;
    if (auto folder = json_string_member(patch, "install_dir")) {
        read.install_dir = std::string(trim_white_space(*folder));
        // A relative folder would follow the working folder of whichever start reads it.
        if (!read.install_dir->empty() && !fs::path(*read.install_dir).is_absolute())
            return fail("install_dir", "Can't use that folder: it must be an absolute path");
    }
    if (const json* automatic = json_member(patch, "auto_update_games"); automatic && automatic->is_boolean())
        read.auto_update_games = automatic->get<bool>();
    if (auto base = json_string_member(patch, "api_base")) {
        std::string_view trimmed = trim_white_space(*base);
        while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
        if (!trimmed.empty() && !trimmed.starts_with("https://") && !trimmed.starts_with("http://"))
            return fail("api_base", "The API base must start with https:// or http://");
        read.api_base = std::string(trimmed);
    }
    return read;
}

// Creates the folder when missing and writes a test file there, removed again: an existing folder
// may still refuse files (/proc, a read-only mount), and an install would only fail later. The
// test file has no name where the file system allows, so a kill leaves nothing; a named one is
// removed by the next test there and by the start-up sweep of the install folder.
Result<void> prepare_install_folder(const fs::path& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail("install_dir", "Can't use that folder: " + error.message());
    remove_write_test_files(folder);
    int descriptor = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    std::string test_file;
    if (descriptor < 0 && errno != EACCES && errno != EROFS && errno != EPERM) {
        test_file = (folder / (std::string(WRITE_TEST_PREFIX) + "XXXXXX")).string();
        descriptor = ::mkostemp(test_file.data(), O_CLOEXEC);
    }
    if (descriptor < 0) {
        return fail("install_dir", "Can't use that folder: files can't be written there (" +
                                       std::generic_category().message(errno) + ")");
    }
    ::close(descriptor);
    if (!test_file.empty()) ::unlink(test_file.c_str());
    return {};
}

// A game's uninstall deletes its folder with all it holds: an install folder there would lose
// every game installed in it. Every recorded game counts, its record readable or not.
Result<void> refuse_folder_of_a_game(const AppState& state, const std::string& folder)
{
    if (auto game = game_holding(state, fs::path(folder)))
        return fail("install_dir", "Can't use that folder: it is within the folder of the installed game " + game->title);
    return {};
}

}  // namespace

json cache_get(const AppState& state, std::string_view key)
{
    return cache_read(state, key).value_or(json(nullptr));
}

std::uint64_t cache_dir_size(const fs::path& folder)
{
    std::uint64_t total = 0;
    std::vector<fs::path> folders{folder};
    while (!folders.empty()) {
        fs::path current = std::move(folders.back());
        folders.pop_back();
        std::error_code error;
        fs::directory_iterator entries(current, error);
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            std::error_code entry_error;
            auto status = entries->symlink_status(entry_error);
            if (entry_error) continue;
            if (fs::is_directory(status)) {
                folders.push_back(entries->path());
            } else if (fs::is_regular_file(status)) {
                auto size = entries->file_size(entry_error);
                if (!entry_error) total += size;
            }
        }
    }
    return total;
}

void clear_cache_dirs(const fs::path& cache_folder)
{
    std::error_code ignored;
    fs::remove_all(cache_folder / "json", ignored);
    fs::remove_all(cache_folder / "img", ignored);
}

std::uint64_t cache_info(const AppHandle& app)
{
    try {
        return run_on_blocking_pool(*app.runtime, [folder = app.state->cache_dir] { return cache_dir_size(folder); });
    } catch (const std::exception&) {
        return 0;
    }
}

void cache_clear(const AppHandle& app)
{
    try {
        run_on_blocking_pool(*app.runtime, [folder = app.state->cache_dir] { clear_cache_dirs(folder); });
    } catch (const std::exception&) {
        // Whatever happened, the caches are as clear as they could be made.
    }
}

fs::path nearest_existing_folder(const fs::path& folder)
{
    for (fs::path candidate = folder; !candidate.empty(); candidate = candidate.parent_path()) {
        std::error_code error;
        if (fs::is_directory(candidate, error)) return candidate;
        if (candidate == candidate.parent_path()) break;
    }
    return {};
}

std::optional<std::string> pick_folder(const AppHandle& app)
{
    std::promise<std::optional<std::string>> chosen;
    auto answer = chosen.get_future();
    app.folder_dialog->pick_folder("Choose install folder", nearest_existing_folder(install_root(*app.state)),
                                   [&chosen](std::optional<fs::path> folder) {
                                       chosen.set_value(folder ? std::optional<std::string>(folder->string())
                                                               : std::nullopt);
                                   });
    return answer.get();
}

Result<void> open_game_folder(const AppHandle& app, std::string_view slug)
{
    auto record = installed_record(*app.state, slug);
    if (!record) return std::unexpected(std::move(record.error()));
    auto opened = app.opener->open_folder(record->dir);
    if (!opened) return fail("open_failed", opened.error().message);
    return {};
}

Result<json> settings_set(const AppHandle& app, const json& patch)
{
    AppState& state = *app.state;
    // Every member is checked before any is applied, so a refused patch changes nothing.
    auto read = read_settings_patch(patch);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->install_dir && !read->install_dir->empty()) {
        if (auto outside = refuse_folder_of_a_game(state, *read->install_dir); !outside)
            return std::unexpected(std::move(outside.error()));
        if (auto usable = prepare_install_folder(*read->install_dir); !usable)
            return std::unexpected(std::move(usable.error()));
    }

    bool updates_switched_on = false;
    bool api_base_changed = false;
    // One change at a time: a second waits until the first has moved the kept downloads and saved.
    std::unique_lock change(state.install_folder_change_mutex);
    fs::path root_before = install_root(state);
    auto apply_and_save = [&]() -> Result<void> {
        Settings before;
        {
            std::unique_lock lock(state.settings_mutex);
            before = state.settings;
            if (read->install_dir) state.settings.install_dir = *read->install_dir;
            if (read->auto_update_games) {
                updates_switched_on = *read->auto_update_games && !state.settings.auto_update_games;
                state.settings.auto_update_games = *read->auto_update_games;
            }
            if (read->api_base) {
                api_base_changed = *read->api_base != state.settings.api_base;
                state.settings.api_base = *read->api_base;
            }
        }
        // A change that could not be saved is not in force: what the disk holds stays the settings.
        auto saved = save_settings(state);
        if (!saved) {
            std::unique_lock lock(state.settings_mutex);
            state.settings = std::move(before);
            updates_switched_on = api_base_changed = false;
        }
        return saved;
    };
    // Kept downloads follow their games into the new install folder, so none is left behind;
    // the folder changes only once they are all there.
    fs::path root_after = read->install_dir ? install_root_for(state, *read->install_dir) : root_before;
    auto changed = root_after == root_before ? apply_and_save()
                                             : move_partial_downloads(state, root_before, root_after, {}, apply_and_save);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (api_base_changed) {
        std::error_code ignored;
        fs::remove_all(state.cache_dir / "json", ignored);
    }
    if (updates_switched_on) app.runtime->spawn([app] { (void)check_updates(app); });

    Settings now;
    {
        std::shared_lock lock(state.settings_mutex);
        now = state.settings;
    }
    return json{{"settings", settings_to_json(now)},
                {"api_base", effective_api_base(state)},
                {"install_root", install_root(state).string()}};
}

}  // namespace tolvane
