#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

// The store's front page; a success is cached under "home".
Result<nlohmann::json> api_home(const AppHandle& app);

// One game with its "_dl" annotation; a success is cached under "game-<slug>".
Result<nlohmann::json> api_game(const AppHandle& app, std::string_view slug);

// The signed-in user's library, every game annotated; a success is cached under "library"
// while the sign-in it was asked with is still the stored one.
Result<nlohmann::json> api_library(const AppHandle& app);

// Membership of a game in the user's library: owned adds, otherwise removes.
enum class Ownership { Owned, NotOwned };
Result<void> library_set(const AppHandle& app, std::string_view slug, Ownership ownership);

// The current user from the store, stored beside the token it was asked with, unless the
// sign-in changed meanwhile.
Result<nlohmann::json> auth_me(const AppHandle& app);

}  // namespace tolvane
