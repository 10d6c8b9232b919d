/*
 * Runs the headless host over the bundled sample store and checks each command's answer line in
 * order. One run carries a whole session, so later commands see the state earlier ones left:
 * sign-in before the store calls, and library changes before the library read and the bootstrap
 * snapshot. Images go through the host's --image mode, whose path is the hex of the fixture URL.
 * The answer line for an image gives its status, length and headers.
 */
#include <string>

#include <gtest/gtest.h>

#include "state/text.h"
#include "support/headless_host.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using nlohmann::json;
using testing::parsed_lines;
using testing::run_host;

// The launcher's commands over the bundled sample store, through the real setup and dispatcher.
class OfflineStore : public ::testing::Test {
protected:
    testing::TempDir root;
    std::map<std::string, std::string> environment{{"TOLVANE_FIXTURES", "1"},
                                                   {"TOLVANE_FIXTURES_DIR", TOLVANE_SOURCE_DIR "/fixtures"},
                                                   {"TOLVANE_FIXTURES_LATENCY_MS", "0"}};
};

// Builds the image path the host expects: a slash, then the lowercase hex of the whole URL.
std::string hex_path(std::string_view url)
{
    return "/" + to_hex_lower(url);
}

TEST_F(OfflineStore, BrowseSignInAndChangeTheLibrary)
{
    // Each command is followed by its JSON argument, and the host runs them in this order in one
    // process.
    auto run = run_host(root.path(),
                        {"--no-background",
                         "api_library", "{}",
                         "auth_login", R"({"login":"ada","password":"secret"})",
                         "api_home", "{}",
                         "api_catalog", "{}",
                         "api_catalog", R"({"page":2})",
                         "api_catalog", R"({"q":"  CAFÉ "})",
                         "api_game", R"({"slug":"lanternfall"})",
                         "library_set", R"({"slug":"drift-garden","owned":true})",
                         "library_set", R"({"slug":"lanternfall","owned":false})",
                         "api_library", "{}",
                         "bootstrap", "{}"},
                        environment);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    auto lines = parsed_lines(run);
    ASSERT_EQ(lines.size(), 12u) << run.errors;

    // The library is refused until someone signs in.
    EXPECT_EQ(lines[0]["err"]["code"], "signed_out");
    EXPECT_EQ(lines[1]["event"], "auth://changed");
    // The login answer is the same user the event announced.
    EXPECT_EQ(lines[2]["ok"], lines[1]["payload"]["user"]);

    EXPECT_TRUE(lines[3]["ok"]["featured"].is_array());
    EXPECT_GE(lines[3]["ok"]["tags"].size(), 13u);

    const auto& first_page = lines[4]["ok"];
    const auto& second_page = lines[5]["ok"];
    EXPECT_EQ(first_page["page"], 1);
    // The fixture catalog fills two pages of 30, so the second page holds whatever is left of the
    // total; for example, a total of 45 leaves 15.
    EXPECT_EQ(first_page["pages"], 2);
    EXPECT_EQ(first_page["games"].size(), 30u);
    EXPECT_EQ(second_page["games"].size(), first_page["total"].get<std::size_t>() - 30);

    // The padded, upper-case query with an accent must still put cafe-nocturne first, so the
    // search trims the query and matches loosely.
    const auto& search = lines[6]["ok"]["games"];
    ASSERT_FALSE(search.empty());
    EXPECT_EQ(search[0]["slug"], "cafe-nocturne");

    const auto& game = lines[7]["ok"];
    EXPECT_EQ(game["slug"], "lanternfall");
    EXPECT_EQ(game["_dl"]["build"]["platform"], "linux");

    // A successful library_set answers null.
    EXPECT_TRUE(lines[8]["ok"].is_null());
    EXPECT_TRUE(lines[9]["ok"].is_null());
    std::vector<std::string> owned;
    for (const auto& entry : lines[10]["ok"]["games"]) owned.push_back(entry["game"]["slug"]);
    ASSERT_FALSE(owned.empty());
    // The newly owned game is listed first, and the removed one is gone.
    EXPECT_EQ(owned.front(), "drift-garden");
    EXPECT_EQ(std::count(owned.begin(), owned.end(), "lanternfall"), 0);
    // Every library entry carries a _dl member.
    for (const auto& entry : lines[10]["ok"]["games"]) EXPECT_TRUE(entry.contains("_dl"));

    // The snapshot shows the signed-in user and the cached library, never the token.
    const auto& snapshot = lines[11]["ok"];
    EXPECT_EQ(snapshot["user"], lines[2]["ok"]);
    EXPECT_EQ(snapshot["cache"]["library"], lines[10]["ok"]);
    // This is checked on the raw line text, so a token anywhere in the snapshot, at any depth,
    // fails the test.
    EXPECT_EQ(run.lines[11].find("token"), std::string::npos);
}

TEST_F(OfflineStore, DeviceSignInCompletesAfterTwoPendingPolls)
{
    // --linger-ms keeps the host running while the device polls go on after the start command has
    // answered.
    auto run = run_host(root.path(), {"--no-background", "--linger-ms", "9000", "auth_device_start", "{}"}, environment);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    auto lines = parsed_lines(run);
    ASSERT_EQ(lines.size(), 3u) << run.errors;
    EXPECT_FALSE(lines[0]["ok"]["user_code"].get<std::string>().empty());
    EXPECT_EQ(lines[1]["event"], "auth://changed");
    EXPECT_TRUE(lines[1]["payload"]["user"].is_object());
    EXPECT_EQ(lines[2], (json{{"event", "auth://device"}, {"payload", {{"done", true}}}}));
    // Offline, the verification page is not opened in a browser.
    EXPECT_EQ(run.errors.find("[open]"), std::string::npos);
}

TEST_F(OfflineStore, ImagesComeFromTheFixturesFolderForTheMainViewOnly)
{
    // A main-view request for a fixture image is served with a body.
    auto served = run_host(root.path(), {"--no-background", "--image", hex_path("fixture://img/avatar.svg")}, environment);
    ASSERT_EQ(served.exit_code, 0) << served.errors;
    auto line = parsed_lines(served).at(0);
    EXPECT_EQ(line["status"], 200);
    EXPECT_GT(line["length"].get<int>(), 0);

    // The same image asked for under a play window's label is refused with 403 and no headers.
    auto refused = run_host(root.path(),
                            {"--no-background", "--image", hex_path("fixture://img/avatar.svg"), "--label", "play-x"},
                            environment);
    auto refused_line = parsed_lines(refused).at(0);
    EXPECT_EQ(refused_line["status"], 403);
    EXPECT_TRUE(refused_line["headers"].empty());

    // A path that climbs out of the img folder is rejected as a bad request.
    auto escape = run_host(root.path(), {"--no-background", "--image", hex_path("fixture://img/../../README.md")},
                           environment);
    EXPECT_EQ(parsed_lines(escape).at(0)["status"], 400);
}

}  // namespace
}  // namespace tolvane
