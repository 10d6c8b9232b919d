#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

struct AppState;

// Folder in the local data folder with one record per started game process, named "{pid}.json",
// so a launcher started later knows a game that outlived the one that started it.
inline constexpr const char* RUNNING_GAMES_FOLDER = "running-games";

// The first process of a started game, known across launcher runs by its pid, its start time
// after boot (clock ticks) and the boot itself, so a pid taken over by another process never
// counts. Games start in a session of their own, so the pid is also the id of the session and
// process group that everything the game starts shares unless it leaves them.
struct GameProcess {
    std::string slug;
    pid_t pid = 0;
    std::uint64_t start_ticks = 0;
    std::string boot_id;
};

// The process as the system knows it now (also when it has ended but is not yet reaped), or
// nothing when it is gone or cannot be read.
std::optional<GameProcess> identify_game_process(std::string_view slug, pid_t pid);

// Whether the process uses a file in the game folder (however the path is spelled, links
// followed): its executable lies there, a file it has open or mapped does, or an argument names one (relative
// ones taken from its working folder). A working folder there alone does not count: whatever the
// game starts, a browser too, inherits it.
bool uses_game_files(pid_t pid, const std::filesystem::path& folder);

// Whether the game still runs: the process the launcher started, or one it started that uses
// the game's files. Those are looked for in its session and group, among processes that carry
// its TOLVANE_GAME and started after it, and among children of such processes. An empty folder
// (the game is no longer installed) leaves only the first process.
bool is_still_running(AppState& state, const GameProcess& process, const std::filesystem::path& folder);

// Blocks until the game no longer runs (as is_still_running tells). Only the ends of the
// processes that kept it running at the last look wake it, and it looks through /proc again only
// once all of those have ended, at most every quarter second; own_child, the game's first process when this launcher started it,
// is reaped on the way. The processes found each time are kept in state.game_processes_in_use.
void wait_for_game_end(AppState& state, const GameProcess& process, const std::filesystem::path& folder, Clock& clock,
                       pid_t own_child = 0);

// Writes the process's record; a failed write only means a later launcher will not know it.
void record_running_game(const AppState& state, const GameProcess& process);

// Removes the process's record, when it is still this process's and not a later one's of the same pid.
void forget_running_game(const AppState& state, const GameProcess& process);

// Marks the game's session as watched by this launcher; false when a thread already watches it.
bool claim_game_watch(AppState& state, pid_t session);

// Ends the mark of claim_game_watch.
void release_game_watch(AppState& state, pid_t session);

// At start: every recorded game that still runs counts as running until it ends, which a thread
// of its own waits for (its play time is not known, so none is reported); records of ended
// processes go.
void find_running_games_again(const AppHandle& app);

// Whether the game runs: a session of this launcher (a native game or a play window), or a
// game another launcher on this home started and recorded, which this one then watches until
// it ends (telling the page). The one answer for Play, install, update and uninstall.
bool is_game_running(const AppHandle& app, const std::string& slug);

// "game_running" while the game runs, naming a process that keeps it running: "Close the game
// first: {name} ({pid}) is still running from {title}"; the fallback message when no process
// does (a play window).
Result<void> refuse_running_game(const AppHandle& app, const std::string& slug, std::string_view fallback);

}  // namespace tolvane
