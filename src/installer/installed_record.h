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

// Whether a placement into the game's folder, or an uninstall, began and never finished (a kill, a
// failed write): its files are a mix of two builds, or part of one, until a repair places the
// whole build again.
bool needs_repair(const InstallRecord& record);

// "needs_repair" for a game whose files are a mix of two builds or part of one.
Result<void> refuse_unfinished_placement(const InstallRecord& record);

}  // namespace tolvane
