#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/app_error.h"
#include "state/app_handle.h"
#include "state/settings_store.h"

namespace tolvane {

// The name this machine signs in under: COMPUTERNAME, else HOSTNAME (a set but empty value
// gives the fallback), else the trimmed hostname file, else "Linux PC"; then " (launcher)".
std::string make_device_name(const std::filesystem::path& hostname_file = "/etc/hostname");

// The sign-in a token answer carries: a non-empty "token" text and "user" (null when absent).
Result<Auth> sign_in_from_answer(const nlohmann::json& answer);

// Stores the sign-in, tells the page through "auth://changed" and starts the play-time
// flush in the background. Gives the user.
nlohmann::json complete_sign_in(const AppHandle& app, Auth auth);

// Sends the play time queued before this sign-in; runs as a task after every sign-in.
void after_sign_in(const AppHandle& app);

// sign_in_from_answer, then complete_sign_in.
Result<nlohmann::json> finish_sign_in(const AppHandle& app, const nlohmann::json& answer);

// Password sign-in with the trimmed login; gives the user.
Result<nlohmann::json> auth_login(const AppHandle& app, std::string_view login, const std::string& password);

// Tells the store when a token is held (whatever the outcome), then signs out locally.
void auth_logout(const AppHandle& app);

}  // namespace tolvane
