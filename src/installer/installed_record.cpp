#include "installer/installed_record.h"

#include <mutex>
#include <shared_mutex>

#include "state/app_state.h"

namespace tolvane {

Result<InstallRecord> installed_record(const AppState& state, std::string_view slug)
{
    std::shared_lock lock(state.installed_mutex);
    auto found = state.installed.find(std::string(slug));
    if (found == state.installed.end()) return fail("not_installed", "This game isn't installed");
    return found->second;
}

}  // namespace tolvane
