/*
 * Reads derived values out of the shared AppState, each under the guard of the field it reads.
 * Each function returns a copy, so the caller never holds a lock. The install root and the API
 * base fall back from settings to built-in defaults.
 */
#include "state/app_state.h"

#include "state/folders.h"
#include "state/platform_profile.h"
#include "state/text.h"

namespace tolvane {

std::filesystem::path install_root(const AppState& state)
{
    std::shared_lock lock(state.settings_mutex);
    return install_root_for(state, state.settings.install_dir);
}

std::filesystem::path install_root_for(const AppState& state, std::string_view install_dir)
{
    // A blank setting, a relative one, or one holding a NUL gives no path, so the default folder
    // is used. A setting of "/games/" gives "/games".
    if (auto root = normal_absolute_path(trim_white_space(install_dir))) return *root;
    return state.default_install_dir;
}

std::string effective_api_base(const AppState& state)
{
    if (state.api_env) return *state.api_env;
    std::shared_lock lock(state.settings_mutex);
    if (!state.settings.api_base.empty()) return state.settings.api_base;
    return std::string(platform_profile::BUILT_IN_API_BASE);
}

std::optional<std::string> stored_token(const AppState& state)
{
    std::shared_lock lock(state.auth_mutex);
    if (!state.auth) return std::nullopt;
    return state.auth->token;
}

nlohmann::json stored_user(const AppState& state)
{
    std::shared_lock lock(state.auth_mutex);
    if (!state.auth) return nullptr;
    return state.auth->user;
}

bool is_running(const AppState& state, const std::string& slug)
{
    std::lock_guard lock(state.running_games_mutex);
    return state.running_games.contains(slug);
}

}  // namespace tolvane
