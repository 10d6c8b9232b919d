/*
 * Picks the build of a release that suits a target platform, and reads version strings from JSON
 * with a fallback. pick_build makes up to three passes over the builds, one per arch in order of
 * preference. It returns a copy of the first object that matches both platform and arch and is not
 * an apk.
 */
#include "state/build_choice.h"

namespace tolvane {

namespace {

bool string_equals(const nlohmann::json& build, std::string_view key, std::string_view expected)
{
    auto found = build.find(key);
    // A missing key or a non-string value never matches, so a build without a platform or arch
    // string is skipped in every pass.
    return found != build.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

}  // namespace

std::optional<nlohmann::json> pick_build(const nlohmann::json& builds, BuildTarget target)
{
    if (!builds.is_array()) return std::nullopt;
    for (std::string_view arch : {target.arch, std::string_view("universal"), std::string_view("any")}) {
        for (const auto& build : builds) {
            if (!build.is_object()) continue;
            if (!string_equals(build, "platform", target.platform)) continue;
            if (!string_equals(build, "arch", arch)) continue;
            if (string_equals(build, "kind", "apk")) continue;
            return build;
        }
    }
    return std::nullopt;
}

std::string version_or(const nlohmann::json& value, std::string_view fallback)
{
    if (value.is_object()) {
        auto found = value.find("version");
        if (found != value.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
            return found->get<std::string>();
    }
    return std::string(fallback);
}

}  // namespace tolvane
