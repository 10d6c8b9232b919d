#pragma once

#include <nlohmann/json.hpp>

#include "state/platform_profile.h"

namespace tolvane {

// Sets the game's "_dl" member to what this machine can do with it: {"android", "build",
// "version", "web"}. Values that are not objects are left untouched.
void annotate_game(nlohmann::json& game, BuildTarget target = THIS_PLATFORM);

}  // namespace tolvane
