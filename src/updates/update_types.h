#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvane {

// One game update as the store's update check sent it: {"slug", "build", "to"}.
using AvailableUpdate = nlohmann::json;

// The launcher update found by the last check, kept until it is installed.
struct LauncherUpdate {
    std::string version;
    std::string current;
    std::string notes;
    std::optional<std::string> date;  // the release's date as LauncherUpdateInfo writes it
    std::string url;
    std::string signature;  // Base64 of the package's minisign signature file
};

}  // namespace tolvane
