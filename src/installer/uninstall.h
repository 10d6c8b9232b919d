#pragma once

#include <string_view>

#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

struct AppState;

// Removes an installed game: its folder (only when the folder's own record names the game; of a
// game folder linked elsewhere, the files its lists name and then the link), its registration,
// its index line, its stored update and its partial downloads, then "game://uninstalled".
// Refused while the game runs; a download of the game is cancelled first. An index that could
// not be written is an error: the game then stays listed until an uninstall writes it.
Result<void> uninstall_task(const AppHandle& app, std::string_view slug);

// Finishes, at start, the uninstalls a cut left after the game's record went: an entry whose
// folder holds the uninstall's mark and nothing but the launcher's own files (behind a link, the
// files the game wrote there too, which stay) loses them, the folder, and its index line.
void finish_uninstalls_cut_after_the_record(AppState& state);

}  // namespace tolvane
