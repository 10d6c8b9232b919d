#include "installer/installed_record.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include <sys/stat.h>

#include "installer/manifest.h"
#include "state/app_state.h"

namespace tolvane {

Result<InstallRecord> installed_record(const AppState& state, std::string_view slug)
{
    std::shared_lock lock(state.installed_mutex);
    auto found = state.installed.find(std::string(slug));
    if (found == state.installed.end()) return fail("not_installed", "This game isn't installed");
    return found->second;
}

std::filesystem::path placement_root(const AppState& state, std::string_view slug)
{
    if (auto record = installed_record(state, slug)) {
        // "games/moss/" names the folder "games/moss".
        std::filesystem::path folder = std::filesystem::path(record->dir).lexically_normal();
        if (folder.filename().empty()) folder = folder.parent_path();
        if (folder.is_absolute() && folder.filename() == slug) return folder.parent_path();
    }
    return install_root(state);
}

bool needs_repair(const InstallRecord& record)
{
    // The list of paths being placed goes only once every file is in; through a game folder
    // that is a link too.
    struct stat info {};
    return ::lstat((std::filesystem::path(record.dir) / PLACING_FILE).c_str(), &info) == 0;
}

Result<void> refuse_unfinished_placement(const InstallRecord& record)
{
    if (needs_repair(record))
        return fail("needs_repair", "The last update or uninstall of this game stopped partway. Repair the game to play it");
    return {};
}

}  // namespace tolvane
