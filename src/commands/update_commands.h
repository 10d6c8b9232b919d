#pragma once

#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

// Installs the kept launcher update (checking first when none is kept): downloads it with
// "launcher://progress" events, checks its signature, puts it in place of the executable and
// restarts the launcher from it. Returns only when something failed.
Result<void> launcher_install_update(const AppHandle& app);

}  // namespace tolvane
