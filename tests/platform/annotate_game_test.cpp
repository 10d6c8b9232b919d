/*
 * Tests annotate_game, which adds a "_dl" object to a game JSON object and leaves everything else
 * unchanged. "_dl" is built from "latest": the first android build, the build for this platform,
 * the version, and a web-playable build. Annotating twice gives the same result, and values that
 * are not objects are left alone.
 */
#include <gtest/gtest.h>

#include "platform/annotate_game.h"

namespace tolvane {
namespace {

using nlohmann::json;

// Builds the expected "_dl" value, with null standing for no build found.
json dl(json android, json build, std::string version, json web)
{
    return json{{"android", android}, {"build", build}, {"version", version}, {"web", web}};
}

TEST(AnnotateGame, BuildsDlFromTheLatestRelease)
{
    const std::string platform(THIS_PLATFORM.platform);
    const std::string arch(THIS_PLATFORM.arch);
    const json here = {{"platform", platform}, {"arch", arch}, {"kind", "zip"}, {"url", "u"}};
    const json here_versioned = {{"platform", platform}, {"arch", arch}, {"kind", "zip"}, {"version", "1.5"}};
    const json here_blank = {{"platform", platform}, {"arch", arch}, {"kind", "zip"}, {"version", ""}};
    const json web_empty = {{"platform", "web"}, {"play_url", ""}};
    const json gba = {{"platform", "gba"}, {"play_url", "https://play/gba"}};
    const json web = {{"platform", "web"}, {"play_url", "https://play/web"}};
    const json android = {{"platform", "android"}};
    const json android2 = {{"platform", "android"}, {"n", 2}};

    // A non-object "latest" or a non-array "builds" still yields all four keys, and a non-string
    // version becomes "". Builds with an empty play_url are skipped, so gba is chosen ahead of the
    // later web build. Non-object builds like 7 are ignored, and only the first android build is
    // used. A non-empty version on this platform's build overrides the release version, while a
    // blank one falls back to it.
    const std::pair<json, json> cases[] = {
        {json::object(), dl(nullptr, nullptr, "", nullptr)},
        {{{"latest", "x"}}, dl(nullptr, nullptr, "", nullptr)},
        {{{"latest", {{"builds", "no"}, {"version", "2.0"}}}}, dl(nullptr, nullptr, "2.0", nullptr)},
        {{{"latest", {{"builds", json::array()}, {"version", 2}}}}, dl(nullptr, nullptr, "", nullptr)},
        {{{"latest", {{"builds", {web_empty, gba, web}}, {"version", "1"}}}}, dl(nullptr, nullptr, "1", gba)},
        {{{"latest", {{"builds", {7, android, android2, here}}, {"version", "1.0"}}}}, dl(android, here, "1.0", nullptr)},
        {{{"latest", {{"builds", {here_versioned}}, {"version", "1.0"}}}}, dl(nullptr, here_versioned, "1.5", nullptr)},
        {{{"latest", {{"builds", {here_blank}}, {"version", "1.0"}}}}, dl(nullptr, here_blank, "1.0", nullptr)},
        {{{"latest", {{"builds", {here}}, {"version", ""}}}}, dl(nullptr, here, "", nullptr)},
    };
    // Re-annotating must give the same result, and erasing "_dl" must restore the input exactly,
    // so no other key is touched.
    for (const auto& [game, expected] : cases) {
        json annotated = game;
        annotate_game(annotated);
        EXPECT_EQ(annotated["_dl"], expected) << game.dump();
        // Nothing else of the game changes, and annotating again gives the same.
        json again = annotated;
        annotate_game(again);
        EXPECT_EQ(again, annotated);
        annotated.erase("_dl");
        EXPECT_EQ(annotated, game);
    }
}

TEST(AnnotateGame, LeavesValuesThatAreNoObjectAlone)
{
    for (json value : {json(nullptr), json("game"), json::array({1, 2}), json(3)}) {
        json copy = value;
        annotate_game(copy);
        EXPECT_EQ(copy, value);
    }
}

// The exact dump shows all four keys, including null ones, in alphabetical order.
TEST(AnnotateGame, DlKeysAreWrittenSorted)
{
    json game = {{"latest", {{"version", "1"}}}};
    annotate_game(game);
    EXPECT_EQ(game["_dl"].dump(), R"({"android":null,"build":null,"version":"1","web":null})");
}

}  // namespace
}  // namespace tolvane
