#pragma once

#include <string_view>

#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

// Removes an installed game: its folder (only when the folder's own record names the game),
// its registration, its index line, its stored update and its partial downloads, then
// "game://uninstalled".
// Refused while the game runs; a download of the game is cancelled first.
Result<void> uninstall_task(const AppHandle& app, std::string_view slug);

}  // namespace tolvane
