#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "state/app_error.h"
#include "state/app_handle.h"
#include "updates/update_types.h"

namespace tolvane {

// {"current", "date", "notes", "version"} of an offered launcher update.
nlohmann::json launcher_update_info(const LauncherUpdate& update);

// Asks the store's launcher update endpoint once; a newer release is kept in
// pending_launcher_update (replacing an older one) and answered as its info.
// Offline fixtures mode answers none without a request.
Result<std::optional<nlohmann::json>> check_launcher_update(const AppHandle& app);

// Takes the kept update out of its slot, leaving the slot empty.
std::optional<LauncherUpdate> take_pending_launcher_update(AppState& state);

// The start-up check: 3 seconds after start, once; tells the page when an update is offered
// and stays silent otherwise.
void launcher_update_task(const AppHandle& app);

}  // namespace tolvane
