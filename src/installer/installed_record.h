#pragma once

#include <filesystem>
#include <string_view>

#include "installer/install_registry.h"
#include "state/app_error.h"

namespace tolvane {

struct AppState;

// A copy of the slug's record from the installed-games registry, or "not_installed".
Result<InstallRecord> installed_record(const AppState& state, std::string_view slug);

// Where a build of the slug is placed: the folder holding the game folder its record names
// ("{root}/{slug}"), so an update or repair stays with the game and its saves after the
// install folder changed; the install root for a game not installed.
std::filesystem::path placement_root(const AppState& state, std::string_view slug);

}  // namespace tolvane
