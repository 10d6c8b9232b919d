#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/platform_profile.h"

namespace tolvane {

// This platform's build from a release's builds: the target's platform, kind other than
// "apk", arch target first, then "universal", then "any"; earlier elements win within a pass.
std::optional<nlohmann::json> pick_build(const nlohmann::json& builds, BuildTarget target = THIS_PLATFORM);

// The "version" member when it is a non-empty string, else the fallback.
std::string version_or(const nlohmann::json& value, std::string_view fallback);

}  // namespace tolvane
