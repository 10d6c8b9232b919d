#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tolvane {

// The persisted user settings, in the member order of "settings.json".
struct Settings {
    std::string install_dir;
    bool auto_update_games = true;
    std::string api_base;

    bool operator==(const Settings&) const = default;
};

// The stored sign-in.
struct Auth {
    std::string token;
    nlohmann::json user;
};

}  // namespace tolvane
