#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "installer/game_disks.h"
#include "installer/install_record.h"
#include "state/app_error.h"

namespace tolvane {

struct AppState;

inline constexpr const char* INSTALL_RECORD_FILE = ".tolvane.json";
inline constexpr const char* INSTALLS_INDEX_FILE = "installs.json";
// Beside the index: launchers sharing one home take turns at it through a lock on this file.
inline constexpr const char* INSTALLS_INDEX_LOCK_FILE = "installs.json.lock";
// Beside the index, readable while a game's disk is unplugged: which disk each game and install
// folder is on. Written under the index's lock file too.
inline constexpr const char* GAME_DISKS_FILE = "game-disks.json";

// The record stored in the folder, with dir set to the folder; nothing when missing or invalid.
std::optional<InstallRecord> read_install_record(const std::filesystem::path& folder);

// Parser of a record file's text (dir left as the file says).
std::optional<InstallRecord> parse_install_record_text(std::string_view text);

// The index "installs.json": slug to folder; nothing unless it is one object of strings.
std::optional<std::map<std::string, std::string>> read_installs_index(const std::filesystem::path& path);

// The text of ".tolvane.json".
std::string install_record_pretty_json(const InstallRecord& record);

// The record as a JSON value in declared member order (the "game://installed" payload).
nlohmann::ordered_json install_record_to_json(const InstallRecord& record);

// A recorded game folder, lexically normal, when it can be the game's: absolute, named for the
// game, and not directly under the file system's root. Any parent counts, so games under an
// earlier install root stay usable; "{root}/moss/." and "{root}/moss/saves/.." name "{root}/moss".
std::optional<std::filesystem::path> usable_game_folder(std::string_view recorded, std::string_view slug);

// Rewrites "installs.json" with what this process changed since its last write (the registry and
// the entries unreadable at start, against what it wrote last), and with `changed` taken from the
// registry whatever it was: entries another launcher on the same home wrote meanwhile are kept.
// Read and written under the index's lock file. Gives the write's failure; callers that only
// refresh the index ignore it.
Result<void> save_installs_index(AppState& state, std::optional<std::string_view> changed = std::nullopt);

// The disks recorded for the games and install folders; none when the file is missing or invalid.
DiskRecords read_disk_records(const AppState& state);

// Records, after an install or update, which disk holds the game folder, which disks the links
// inside it lead to, and which disk holds the folder it lies in. Best effort: without it the
// game's disk is not known, as for a game installed before disks were recorded.
void record_game_disks(AppState& state, const InstallRecord& record);

// Forgets a game (registered, or listed while its record could not be read) without touching its
// files, and rewrites the index; on a failed write the game stays as it was.
Result<void> forget_install(AppState& state, const std::string& slug);

// Rebuilds the registry from "installs.json" and the install root (and a game's own disk mounted
// at another folder now), records the disks of every game whose folder is there with its links
// found anew, then rewrites the index.
void load_install_registry(AppState& state);

}  // namespace tolvane
