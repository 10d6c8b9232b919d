#include "installer/installed_record.h"

#include <mutex>
#include <set>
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

std::vector<std::filesystem::path> installation_roots(const AppState& state)
{
    std::vector<std::string> slugs;
    {
        std::shared_lock lock(state.installed_mutex);
        for (const auto& entry : state.installed) slugs.push_back(entry.first);
    }
    std::set<std::filesystem::path> roots{install_root(state)};
    for (const auto& slug : slugs) roots.insert(placement_root(state, slug));
    return {roots.begin(), roots.end()};
}

}  // namespace tolvane
