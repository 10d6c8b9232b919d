#include "installer/installed_record.h"

#include <mutex>
#include <shared_mutex>
#include <string>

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

}  // namespace tolvane
