#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "installer/install_registry.h"
#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

// What to start for an installed game and where.
struct GameExecutable {
    std::filesystem::path program;      // canonical, inside the game folder
    std::filesystem::path working_dir;  // the folder holding the executable, or the game folder
};

// The record's executable, which must lie inside its game folder: "no_exec" when the record
// names none (or names one outside the folder by an absolute path or ".."), "missing" when
// nothing is there or its real path leaves the folder.
Result<GameExecutable> resolve_game_executable(const InstallRecord& record);

// The launcher's environment with TOLVANE_LAUNCHER=1 and TOLVANE_GAME=slug in place of any
// variables of those names.
std::vector<std::string> game_environment(char** inherited, std::string_view slug);

// Starts the program alone (no arguments) in a session and process group of its own, standard streams on
// /dev/null, no descriptor above 2, signals reset. "launch_failed" when the system refuses.
Result<pid_t> spawn_game(const GameExecutable& executable, const std::vector<std::string>& environment);

// Starts an installed game, records its session and waits for its end on a thread of its own.
Result<void> play_game(const AppHandle& app, std::string_view slug);

}  // namespace tolvane
