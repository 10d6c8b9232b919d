#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "state/app_error.h"

namespace tolvane {

struct AppState;

// Moves the partial downloads of `from_root` (each partial file with its marker) into the
// download folder of `to_root` (the install root at the move's turn when empty), where their
// games download now: all of them, or only the one `only` names. Within a file system by rename,
// else by a copy and the removal of the original; of two partial files of one name the longer
// one stays. The partial file the running download writes stays, for the worker to move once it
// stops; no job starts meanwhile. Nothing but partial files with their marker is moved or
// removed, and no link is followed.
// One move at a time: a second waits for the first. The move is recorded in the local data
// folder before anything moves, and `commit` (the change of the install folder being saved)
// runs once all are there, before the record goes. When one cannot move, those moved go back
// and the answer is "install_dir" naming the cause; commit does not run.
Result<void> move_partial_downloads(AppState& state, const std::filesystem::path& from_root,
                                    const std::filesystem::path& to_root, const std::string& only = {},
                                    const std::function<Result<void>()>& commit = {});

// At start: a move of kept downloads that a kill cut short is finished toward the install
// folder in force, or undone when its change was never saved; each download ends whole in one
// folder. Then `sweep` runs in the same turn: a change of the install folder made meanwhile
// waits, so no sweep finds a download halfway moved, its partial file and marker apart.
void finish_kept_download_move(AppState& state, const std::function<void()>& sweep = {});

}  // namespace tolvane
