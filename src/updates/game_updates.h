#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "installer/install_registry.h"
#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

// The first check runs this long after start, the next ones this long after each pass.
inline constexpr std::chrono::milliseconds FIRST_UPDATE_CHECK_DELAY{4'000};
inline constexpr std::chrono::milliseconds UPDATE_CHECK_INTERVAL{1'800'000};

// The background task: checks for game updates and sends queued play time, forever.
void game_update_loop(const AppHandle& app);

// {"slug", "version"} of every installed record with a version (registry read-locked by the caller).
nlohmann::json installed_versions(const std::map<std::string, InstallRecord>& registry);

// Asks the store which installed games have a newer build, rebuilds the stored updates, tells
// the page and, with automatic updates on, starts them. Answers the store's list as sent.
Result<nlohmann::json> check_updates(const AppHandle& app);

// Every stored update as one array on "updates://available".
void emit_available_updates(const AppHandle& app);

// What asking for a game's update did: the page says so while it waits for the game's end.
enum class GameUpdateStart { Queued, AlreadyPending, Deferred };

// Queues the stored update of the game, or defers it while the game runs.
Result<GameUpdateStart> start_game_update(const AppHandle& app, std::string_view slug);

}  // namespace tolvane
