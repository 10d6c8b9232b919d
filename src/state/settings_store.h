#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "state/app_error.h"
#include "state/settings.h"

namespace tolvane {

// The files of the settings and the sign-in, in the config folder.
inline constexpr const char* SETTINGS_FILE = "settings.json";
inline constexpr const char* AUTH_FILE = "auth.json";

struct AppState;

// "settings.json" in the data folder; every problem gives the defaults.
Settings load_settings(const std::filesystem::path& data_dir);

// "auth.json" in the data folder; every problem means signed out.
std::optional<Auth> load_auth(const std::filesystem::path& data_dir);

// Parsers of the two record files' text (exposed for tests).
std::optional<Settings> parse_settings_text(std::string_view text);
std::optional<Auth> parse_auth_text(std::string_view text);

// The exact text of "settings.json" and "auth.json".
std::string settings_pretty_json(const Settings& settings);
std::string auth_compact_json(const Auth& auth);

// Writes the current settings to "settings.json".
Result<void> save_settings(const AppState& state);

// The settings as a key-sorted JSON object.
nlohmann::json settings_to_json(const Settings& settings);

// Replaces the sign-in on disk and in memory as one step; file errors are ignored.
void set_auth(AppState& state, std::optional<Auth> auth);

// Replaces the sign-in only while the stored token still equals expected_token (none: signed out).
// Gives whether it replaced it. Used where a late answer must not undo a newer sign-in or sign-out.
bool set_auth_if_token(AppState& state, const std::optional<std::string>& expected_token, std::optional<Auth> auth);

}  // namespace tolvane
