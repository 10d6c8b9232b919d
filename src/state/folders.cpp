/*
 * Finds the user's home and XDG base folders, and from them derives the launcher's data, config,
 * cache, install and runtime folders. An environment variable wins when it holds an absolute path.
 * Otherwise home_folder falls back to the password database, and its no_home error is passed up
 * through every folder built on it. Fixtures mode nests each folder one level deeper, under
 * "fixtures".
 */
#include "state/folders.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "state/platform_profile.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

std::optional<std::string> environment_text(const char* name)
{
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

Result<fs::path> home_folder()
{
    if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) return fs::path(home);
    // sysconf gives -1 when the system sets no limit, so 16384 bytes is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r can return 0 with found left null when no entry exists, so both are checked. A
    // relative pw_dir is refused, just like a relative HOME.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        fs::path(found->pw_dir).is_absolute()) {
        return fs::path(found->pw_dir);
    }
    return fail("no_home", "The home folder of the current user could not be found");
}

namespace {

// An XDG base folder: the variable when set and absolute, else HOME joined with the default.
Result<fs::path> xdg_folder(const char* variable, const char* default_under_home)
{
    if (const char* value = std::getenv(variable); value && fs::path(value).is_absolute()) return fs::path(value);
    auto home = home_folder();
    if (!home) return std::unexpected(home.error());
    return *home / default_under_home;
}

}  // namespace

Result<fs::path> xdg_config_home()
{
    return xdg_folder("XDG_CONFIG_HOME", ".config");
}

Result<fs::path> xdg_data_home()
{
    return xdg_folder("XDG_DATA_HOME", ".local/share");
}

Result<fs::path> xdg_cache_home()
{
    return xdg_folder("XDG_CACHE_HOME", ".cache");
}

Result<UserFolders> resolve_user_folders(FixturesMode mode)
{
    const std::string identifier(platform_profile::APP_IDENTIFIER);
    auto data_home = xdg_data_home();
    if (!data_home) return std::unexpected(data_home.error());
    auto config_home = xdg_config_home();
    if (!config_home) return std::unexpected(config_home.error());
    auto cache_home = xdg_cache_home();
    if (!cache_home) return std::unexpected(cache_home.error());

    UserFolders folders;
    folders.local_dir = *data_home / identifier;
    // data_dir sits under the config home, while local_dir sits under the data home. With
    // identifier X and the default homes, this gives ~/.config/X and ~/.local/share/X.
    folders.data_dir = *config_home / identifier;
    folders.cache_dir = *cache_home / identifier;
    if (mode == FixturesMode::On) {
        folders.local_dir /= "fixtures";
        folders.data_dir /= "fixtures";
        folders.cache_dir /= "fixtures";
        folders.default_install_dir = folders.local_dir / "games";
    } else {
        // Outside fixtures mode, the default install folder sits beside the identifier folder
        // rather than inside it: ~/.local/share/Tolvane/Games.
        folders.default_install_dir = *data_home / "Tolvane" / "Games";
    }
    return folders;
}

std::optional<fs::path> normal_absolute_path(std::string_view text)
{
    // A NUL would end the path early at every system call.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    fs::path path = fs::path(std::string(text)).lexically_normal();
    if (!path.is_absolute()) return std::nullopt;
    // lexically_normal keeps a trailing separator, so "/a/b/" stays "/a/b/" until the loop strips
    // it to "/a/b". A lone "/" is left as it is.
    std::string normal = path.native();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return fs::path(std::move(normal));
}

fs::path fallback_runtime_folder()
{
    std::string name(platform_profile::APP_IDENTIFIER);
    name += "-";
    name += std::to_string(::getuid());
    // This is used when XDG_RUNTIME_DIR is unset or relative. The uid gives each user of /tmp a
    // separate name: uid 1000 gives /tmp/X-1000.
    return fs::path("/tmp") / name;
}

fs::path runtime_folder()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && fs::path(runtime).is_absolute())
        return fs::path(runtime) / std::string(platform_profile::APP_IDENTIFIER);
    return fallback_runtime_folder();
}

}  // namespace tolvane
