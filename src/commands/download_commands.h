#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

// The page's controls over the download queue; a slug without a download finds nothing.
void dl_pause(const AppHandle& app, std::string_view slug);
void dl_resume(const AppHandle& app, std::string_view slug);
void dl_cancel(const AppHandle& app, std::string_view slug);
// Removes the entries of a download that has ended.
void dl_dismiss(const AppHandle& app, std::string_view slug);

// Queues the stored update of the game: null, or {"action": "deferred"} while the game runs and
// the update waits for its end.
Result<nlohmann::json> update_game(const AppHandle& app, std::string_view slug);

}  // namespace tolvane
