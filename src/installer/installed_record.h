#pragma once

#include <string_view>

#include "installer/install_registry.h"
#include "state/app_error.h"

namespace tolvane {

struct AppState;

// A copy of the slug's record from the installed-games registry, or "not_installed".
Result<InstallRecord> installed_record(const AppState& state, std::string_view slug);

}  // namespace tolvane
