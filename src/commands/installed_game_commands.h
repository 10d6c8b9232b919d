#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "installer/install_registry.h"
#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

inline constexpr std::size_t VERIFY_LISTED_BAD_FILES = 50;

// Checks the game folder against its files manifest: {"bad", "bad_count", "checked", "ok"};
// an entry whose path leaves the folder is counted bad, not checked.
// or the report without a manifest ({"bad": [], "checked": 0, "error", "ok": false}).
nlohmann::json verify_files(const InstallRecord& record);

// Fetches the game (or its cached copy) and queues this platform's build, or answers
// {"action": "installed"}, {"action": "web", "title", "url"} or {"action": "android", "title", "url"}.
Result<nlohmann::json> install_game(const AppHandle& app, std::string_view slug, bool force);

// uninstall_task of the game, on the blocking pool: null. A game whose files lie on a disk that
// isn't connected is forgotten instead, its files left there, and "game://uninstalled" sent:
// {"forgotten": true, "message": "{title} is removed from your games; its files stay on the disk
// that isn't connected: {path}"}.
Result<nlohmann::json> uninstall_game(const AppHandle& app, std::string_view slug);

// verify_files of an installed game, on the blocking pool.
Result<nlohmann::json> verify_game(const AppHandle& app, std::string_view slug);

}  // namespace tolvane
