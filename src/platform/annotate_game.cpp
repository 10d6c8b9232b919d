/*
 * Adds a "_dl" summary to a game JSON object, drawn from the builds of its "latest" release. The
 * summary holds the first Android build, the build picked for the target with its version, and the
 * first web or GBA build that has a play URL. When "latest" or its "builds" is missing or
 * malformed, the build list is empty and the release version is empty text, so nothing fails.
 */
#include "platform/annotate_game.h"

#include <string>

#include "state/build_choice.h"
#include "state/json_text.h"

namespace tolvane {

namespace {

bool has_platform(const nlohmann::json& build, std::string_view platform)
{
    const auto* value = json_member(build, "platform");
    return value && value->is_string() && value->get_ref<const std::string&>() == platform;
}

nlohmann::json first_web_build(const nlohmann::json& builds)
{
    for (const auto& build : builds) {
        // A web or gba build without a non-empty string "play_url" is skipped, so a later build
        // can still be chosen.
        if (!has_platform(build, "web") && !has_platform(build, "gba")) continue;
        const auto* url = json_member(build, "play_url");
        if (url && url->is_string() && !url->get_ref<const std::string&>().empty()) return build;
    }
    return nullptr;
}

nlohmann::json first_android_build(const nlohmann::json& builds)
{
    for (const auto& build : builds)
        if (has_platform(build, "android")) return build;
    return nullptr;
}

}  // namespace

void annotate_game(nlohmann::json& game, BuildTarget target)
{
    if (!game.is_object()) return;

    const nlohmann::json no_builds = nlohmann::json::array();
    const auto* release = json_member(game, "latest");
    const auto* listed = release ? json_member(*release, "builds") : nullptr;
    // Bound to the local empty array when "builds" is absent or not an array, so every lookup
    // below gets an array.
    const nlohmann::json& builds = listed && listed->is_array() ? *listed : no_builds;
    std::string release_version = release ? json_string_member(*release, "version").value_or("") : "";

    auto chosen = pick_build(builds, target);
    nlohmann::json info = nlohmann::json::object();
    info["android"] = first_android_build(builds);
    // Must run before the next line, which moves the chosen build out.
    info["version"] = chosen ? version_or(*chosen, release_version) : release_version;
    info["build"] = chosen ? std::move(*chosen) : nlohmann::json(nullptr);
    info["web"] = first_web_build(builds);
    game["_dl"] = std::move(info);
}

}  // namespace tolvane
