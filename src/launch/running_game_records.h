#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_handle.h"

namespace tolvane {

struct AppState;

// Folder in the local data folder with one record per started game process, named "{pid}.json",
// so a launcher started later knows a game that outlived the one that started it.
inline constexpr const char* RUNNING_GAMES_FOLDER = "running-games";

// A started game's process, known across launcher runs by its pid, its start time after boot
// (clock ticks) and the boot itself, so a pid taken over by another process never counts.
struct GameProcess {
    std::string slug;
    pid_t pid = 0;
    std::uint64_t start_ticks = 0;
    std::string boot_id;
};

// The process as the system knows it now, or nothing when it is gone or cannot be read.
std::optional<GameProcess> identify_game_process(std::string_view slug, pid_t pid);

// Whether the recorded process still runs: the same start in the same boot, and not ended.
bool is_still_running(const GameProcess& process);

// Writes the process's record; a failed write only means a later launcher will not know it.
void record_running_game(const AppState& state, const GameProcess& process);

// Removes the process's record, when it is still this process's and not a later one's of the same pid.
void forget_running_game(const AppState& state, const GameProcess& process);

// At start: every recorded game that still runs counts as running until it ends, which a thread
// of its own waits for (its play time is not known, so none is reported); records of ended
// processes go.
void find_running_games_again(const AppHandle& app);

}  // namespace tolvane
