#include "setup/setup.h"

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "cache/image_prune.h"
#include "cache/response_cache.h"
#include "commands/bootstrap.h"
#include "deeplink/deep_link.h"
#include "deeplink/deep_link_service.h"
#include "http/http_client.h"
#include "installer/download_worker.h"
#include "installer/install_registry.h"
#include "installer/uninstall.h"
#include "launch/pending_playtime.h"
#include "launch/running_game_records.h"
#include "state/app_state.h"
#include "state/file_io.h"
#include "state/folders.h"
#include "state/platform_profile.h"
#include "state/settings_store.h"
#include "state/text.h"
#include "updates/launcher_update.h"
#include "updates/game_updates.h"
#include "updates/updater.h"

namespace tolvane {

namespace fs = std::filesystem;

bool fixtures_enabled()
{
    auto value = environment_text("TOLVANE_FIXTURES");
    return value && (*value == "1" || *value == "yes" || *value == "true");
}

std::optional<std::string> api_base_override(std::optional<std::string_view> value)
{
    if (!value) return std::nullopt;
    std::string_view base = trim_white_space(*value);
    while (base.ends_with('/')) base.remove_suffix(1);
    if (!base.starts_with("http://") && !base.starts_with("https://")) return std::nullopt;
    return std::string(base);
}

fs::path default_fixtures_folder(const fs::path& executable)
{
    if (!executable.empty() && executable.parent_path().filename() == "bin") {
        auto installed = executable.parent_path().parent_path() / "share" / "tolvane-launcher" / "fixtures";
        std::error_code error;
        if (fs::is_directory(installed, error)) return installed;
    }
    return fs::path(TOLVANE_DEFAULT_FIXTURES_DIR);
}

namespace {

// A kill while a state file was saved leaves its "tmp~" sibling, which only the next save of that
// file would remove. Only the launcher's own names go, and only regular files.
void remove_state_file_temporaries(const AppState& state)
{
    auto remove_file = [](const fs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(path.c_str());
    };
    for (const fs::path& file : {state.data_dir / SETTINGS_FILE, state.data_dir / AUTH_FILE,
                                 state.local_dir / INSTALLS_INDEX_FILE, pending_playtime_path(state)})
        remove_file(temporary_path_for(file));
    // Folders of records the launcher alone writes: a running game's ("{pid}.json") and the
    // store's cached answers.
    for (const fs::path& folder : {state.local_dir / RUNNING_GAMES_FOLDER, response_cache_folder(state)}) {
        std::error_code error;
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            std::string name = entry->path().filename().string();
            if (name.size() > 5 && name.ends_with(".tmp~")) remove_file(entry->path());
        }
    }
}

}  // namespace

Result<void> setup_app(AppHandle& app, DeepLinkService& deep_links, const SetupOptions& options)
{
    const bool fixtures = fixtures_enabled();
    auto folders = resolve_user_folders(fixtures ? FixturesMode::On : FixturesMode::Off);
    if (!folders) return std::unexpected(folders.error());

    // A working-folder fallback must not move when the working folder does.
    std::error_code error;
    auto default_install_dir = fs::absolute(folders->default_install_dir, error);
    if (error) default_install_dir = folders->default_install_dir;

    // The sign-in lives in the data folder: only its owner may enter it.
    (void)create_folder(folders->data_dir, FileAccess::OwnerOnly);
    (void)create_folder(folders->cache_dir);
    (void)create_folder(folders->local_dir);

    auto state = std::make_shared<AppState>();
    state->data_dir = folders->data_dir;
    state->cache_dir = folders->cache_dir;
    state->local_dir = folders->local_dir;
    state->default_install_dir = default_install_dir;
    state->settings = load_settings(state->data_dir);
    state->auth = load_auth(state->data_dir);
    state->http = std::make_shared<HttpClient>(api_client_config());
    state->download_http = std::make_shared<HttpClient>(download_client_config());
    auto api_value = environment_text("TOLVANE_API");
    state->api_env = api_base_override(api_value ? std::optional<std::string_view>(*api_value) : std::nullopt);
    if (fixtures) {
        auto folder = environment_text("TOLVANE_FIXTURES_DIR");
        state->fixtures_dir = folder ? fs::path(*folder) : default_fixtures_folder(options.executable);
    }

    load_install_registry(*state);
    finish_uninstalls_cut_after_the_record(*state);
    remove_state_file_temporaries(*state);
    app.state = std::move(state);
    find_running_games_again(app);
    preload_snapshot_answers(app);

    if (!fixtures && !deep_links.is_registered(platform_profile::DEEP_LINK_SCHEME)) (void)deep_links.register_all();

    if (auto urls = deep_links.current_urls()) handle_launch_deep_links(app, *urls);
    deep_links.listen([app](std::string_view payload) { on_deep_link_event(app, payload); });

    if (options.background == BackgroundWork::Start) start_background_work(app);
    return {};
}

void start_background_work(const AppHandle& app)
{
    // The launcher's background work, each started once and never awaited, with its own
    // copy of the handle.
    start_download_worker(app);
    app.runtime->spawn_dedicated([app] { game_update_loop(app); });
    app.runtime->spawn([app] { launcher_update_task(app); });
    app.runtime->spawn_blocking([app] { prune_image_cache(app); });
    // An update cut short by a kill leaves its package beside the executable.
    app.runtime->spawn_blocking([app] { remove_stale_update_packages(app.updater.executable); });
}

}  // namespace tolvane
