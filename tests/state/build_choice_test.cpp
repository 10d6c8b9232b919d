/*
 * Checks how pick_build chooses one build from a JSON list for a BuildTarget, and how version_or
 * reads a version text. The parameterised test runs one table of cases for each of two targets. It
 * builds the entries from the target's own platform and arch, so the same expectations hold for
 * both. A null expected id means nothing should be chosen.
 */
#include <gtest/gtest.h>

#include "state/build_choice.h"

namespace tolvane {
namespace {

using nlohmann::json;

struct PickCase {
    const char* name;
    json builds;
    json expected_id;  // null: nothing chosen
};

class PickBuild : public ::testing::TestWithParam<BuildTarget> {};

TEST_P(PickBuild, FollowsArchPreferenceAndSkipsApk)
{
    const std::string platform(GetParam().platform);
    const std::string arch(GetParam().arch);
    // Builds one build object. When kind is null the member is left out entirely, which differs
    // from a kind member that holds null.
    auto build = [&](int id, json platform_value, json arch_value, json kind = nullptr) {
        json object = {{"id", id}, {"platform", platform_value}, {"arch", arch_value}};
        if (!kind.is_null()) object["kind"] = kind;
        return object;
    };
    std::string capital = platform;
    // Upper-cases the first letter, turning "linux" into "Linux", to show that platform matching
    // is case-sensitive.
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    // An exact arch beats an earlier "universal" entry, and "any" is accepted. Apk kinds are
    // skipped, while a missing or numeric kind is not. Within one pass the earliest entry wins.
    const PickCase cases[] = {
        {"exact arch wins over earlier universal", json::array({build(1, platform, "universal"), build(2, platform, arch)}), 2},
        {"apk skipped, any chosen", json::array({build(1, platform, arch, "apk"), build(2, platform, "any", "zip")}), 2},
        {"missing kind chosen", json::array({build(3, platform, arch)}), 3},
        {"numeric kind chosen", json::array({build(4, platform, arch, 7)}), 4},
        {"non-objects skipped", json::array({"x", 1, nullptr, json::array(), build(5, platform, "any")}), 5},
        {"empty list", json::array(), nullptr},
        {"other platform only", json::array({build(6, "android", arch)}), nullptr},
        {"capitalised platform", json::array({build(7, capital, arch)}), nullptr},
        {"arch with a blank", json::array({build(8, platform, arch + " ")}), nullptr},
        {"first of a pass wins", json::array({build(9, platform, "any"), build(10, platform, "any")}), 9},
        {"not a list", json::object(), nullptr},
    };
    for (const auto& test : cases) {
        auto chosen = pick_build(test.builds, GetParam());
        if (test.expected_id.is_null()) {
            // Streaming test.name labels which row of the table failed.
            EXPECT_FALSE(chosen.has_value()) << test.name;
        } else {
            ASSERT_TRUE(chosen.has_value()) << test.name;
            EXPECT_EQ((*chosen)["id"], test.expected_id) << test.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Platforms, PickBuild,
                         ::testing::Values(BuildTarget{"linux", "x64"}, BuildTarget{"windows", "x64"}));

TEST(VersionOr, UsesNonEmptyVersionText)
{
    // Only a non-empty string is returned: a blank " " still counts, while a number, a missing
    // member or a non-object gives the fallback.
    EXPECT_EQ(version_or(json{{"version", "1.2.0"}}, "f"), "1.2.0");
    EXPECT_EQ(version_or(json{{"version", " "}}, "f"), " ");
    EXPECT_EQ(version_or(json{{"version", ""}}, "f"), "f");
    EXPECT_EQ(version_or(json{{"version", 3}}, "f"), "f");
    EXPECT_EQ(version_or(json::object(), "f"), "f");
    EXPECT_EQ(version_or(json::array({"1.0"}), "f"), "f");
}

}  // namespace
}  // namespace tolvane
