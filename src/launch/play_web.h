#pragma once

#include <string>
#include <string_view>

#include "shell/services.h"
#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

// The settings of a play window for the game.
PlayWindowSpec play_window_spec(std::string_view slug, std::string_view title, std::string_view url);

// Opens the game's web address in a play window of its own and records the session until the
// window is gone; a second call for the same game brings its window forward instead.
Result<void> play_web(const AppHandle& app, std::string_view slug, std::string_view title, std::string_view url);

}  // namespace tolvane
