#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_error.h"

namespace tolvane {

// The per-user folders, resolved from HOME and XDG_* on every call.
struct UserFolders {
    std::filesystem::path data_dir;             // settings and sign-in
    std::filesystem::path cache_dir;            // response and image caches
    std::filesystem::path local_dir;            // installs index, play-time queue
    std::filesystem::path default_install_dir;  // default install root
};

// Where fixtures mode puts its folders apart.
enum class FixturesMode { Off, On };

// An environment variable's value when set and valid UTF-8.
std::optional<std::string> environment_text(const char* name);

// The user's home: HOME when set and absolute, else the passwd entry's.
Result<std::filesystem::path> home_folder();

// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME with their defaults under HOME.
Result<std::filesystem::path> xdg_config_home();
Result<std::filesystem::path> xdg_data_home();
Result<std::filesystem::path> xdg_cache_home();

// The launcher's folders; in fixtures mode each ends in "fixtures" and the install root is local_dir/games.
Result<UserFolders> resolve_user_folders(FixturesMode mode);

// A path read from a state file, lexically normal ("." and ".." parts and repeated or trailing
// separators gone); nothing unless it is absolute and free of NUL bytes.
std::optional<std::filesystem::path> normal_absolute_path(std::string_view text);

// XDG_RUNTIME_DIR/com.tolvane.launcher, or the fallback below.
std::filesystem::path runtime_folder();

// The 0700 folder under /tmp named for the user, for when the runtime folder is not usable.
std::filesystem::path fallback_runtime_folder();

}  // namespace tolvane
