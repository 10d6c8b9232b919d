/*
 * Runs the headless host as a separate process over the bundled sample store. Commands and their
 * JSON arguments are passed as argument pairs, and each output line is read back as JSON. Answers
 * carry "ok" or "err"; events carry "event" and "payload". road reduces one game's events to an
 * ordered list of phases, so a whole install can be compared to INSTALL_ROAD. Runs within a test
 * share root, so installs, saves and the install index persist on disk from one run to the next.
 * The environment points the host at the fixtures with no added latency.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "state/json_text.h"
#include "support/headless_host.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::parsed_lines;
using testing::run_host;

// Installs, updates, verification and removal over the bundled sample store, through the
// real setup, dispatcher and download worker of the headless host.
class HostInstall : public ::testing::Test {
protected:
    // The data folder the tests inspect for game folders and installs.json.
    fs::path local_dir() const { return root / "home/.local/share/com.tolvane.launcher/fixtures"; }
    fs::path game_dir(const std::string& slug) const { return local_dir() / "games" / slug; }

    std::vector<json> run(const std::vector<std::string>& calls)
    {
        // These flags go ahead of every list of calls, and the tests expect each install to reach
        // "done" within a single run's output.
        std::vector<std::string> args = {"--wait-downloads", "--linger-ms", "60000"};
        args.insert(args.end(), calls.begin(), calls.end());
        auto host = run_host(root.path(), args, environment);
        // A nonzero exit is reported, but the lines are still parsed so the assertions that follow
        // can show what happened.
        EXPECT_EQ(host.exit_code, 0) << host.errors;
        return parsed_lines(host);
    }
    static std::vector<json> answers(const std::vector<json>& lines)
    {
        std::vector<json> found;
        for (const auto& line : lines)
            if (line.contains("ok") || line.contains("err")) found.push_back(line);
        return found;
    }
    // The events of one game in order: "dl://progress" as its phase, others by name.
    static std::vector<std::string> road(const std::vector<json>& lines, const std::string& slug)
    {
        std::vector<std::string> steps;
        for (const auto& line : lines) {
            if (!line.contains("event")) continue;
            const auto& payload = line["payload"];
            // Skips events with no object payload or with another game's slug; a payload without a
            // slug reads as "".
            if (!payload.is_object() || payload.value("slug", "") != slug) continue;
            std::string step = line["event"] == "dl://progress" ? payload["phase"].get<std::string>()
                                                                 : line["event"].get<std::string>();
            // Progress reports come only as often as the meter allows; a small build may have none.
            if (step == "downloading") continue;
            steps.push_back(step);
        }
        return steps;
    }
    // nullopt when the game folder has no install record.
    std::optional<json> installed_record(const std::string& slug)
    {
        return read_json_file(game_dir(slug) / ".tolvane.json");
    }

    testing::TempDir root;
    std::map<std::string, std::string> environment{{"TOLVANE_FIXTURES", "1"},
                                                   {"TOLVANE_FIXTURES_DIR", TOLVANE_SOURCE_DIR "/fixtures"},
                                                   {"TOLVANE_FIXTURES_LATENCY_MS", "0"}};
};

// The phases of a successful install, with "downloading" already filtered out by road.
const std::vector<std::string> INSTALL_ROAD = {"queued", "verifying", "installing", "game://installed", "done"};

TEST_F(HostInstall, EveryRoadOfTheSampleStore)
{
    auto lines = run({"install_game", R"({"slug":"lanternfall"})",
                      "install_game", R"({"slug":"nightjar-express"})",
                      "install_game", R"({"slug":"drift-garden"})",
                      "install_game", R"({"slug":"saltmarsh-radio"})",
                      "install_game", R"({"slug":"checksum-trap"})",
                      "install_game", R"({"slug":"paper-comets"})",
                      "install_game", R"({"slug":"tiny-knight-advance"})",
                      "install_game", R"({"slug":"pocket-orchard"})",
                      "install_game", R"({"slug":"glass-cathedral"})",
                      "install_game", R"({"slug":"no-such-game"})"});
    auto answered = answers(lines);
    ASSERT_EQ(answered.size(), 10u);
    // The first five are queued, including checksum-trap, which fails only later during the
    // download.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(answered[i], json::parse(R"({"ok":{"action":"queued"}})")) << i;
    // Web and Android builds answer with a title and link instead of queuing a download.
    EXPECT_EQ(answered[5]["ok"], json::parse(R"({"action":"web","title":"Paper Comets","url":"https://play.tolvane.games/paper-comets/"})"));
    EXPECT_EQ(answered[6]["ok"]["action"], "web");
    EXPECT_EQ(answered[7]["ok"], json::parse(R"({"action":"android","title":"Pocket Orchard","url":"https://cdn.tolvane.games/builds/pocket-orchard-3.5.1.apk"})"));
    // A game with no Linux build fails at once with status 0. An unknown slug carries the store's
    // 404.
    EXPECT_EQ(answered[8]["err"], json::parse(R"({"code":"no_build","message":"Glass Cathedral isn't available for Linux yet","status":0})"));
    EXPECT_EQ(answered[9]["err"]["status"], 404);

    for (const char* slug : {"lanternfall", "nightjar-express", "drift-garden", "saltmarsh-radio"}) {
        SCOPED_TRACE(slug);
        EXPECT_EQ(road(lines, slug), INSTALL_ROAD);
        auto record = installed_record(slug);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ((*record)["slug"], slug);
        auto exec = (*record)["exec"].get<std::string>();
        ASSERT_FALSE(exec.empty());
        // The record's exec is relative to the game folder and names a real file.
        EXPECT_TRUE(fs::is_regular_file(game_dir(slug) / exec));
        EXPECT_TRUE(fs::exists(game_dir(slug) / ".tolvane-files.json"));
    }
    EXPECT_EQ((*installed_record("lanternfall"))["exec"], "bin/lanternfall");
    auto trap = road(lines, "checksum-trap");
    ASSERT_FALSE(trap.empty());
    // A failed checksum ends the road in "error" and leaves no folder and no index entry, so the
    // index holds only the four installs.
    EXPECT_EQ(trap.back(), "error");
    EXPECT_FALSE(fs::exists(game_dir("checksum-trap")));
    auto index = read_json_file(local_dir() / "installs.json");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->size(), 4u);
    EXPECT_FALSE(index->contains("checksum-trap"));
}

TEST_F(HostInstall, InstalledOnceThenForcedVerifiedDamagedAndRemoved)
{
    auto first = run({"install_game", R"({"slug":"lanternfall"})"});
    ASSERT_EQ(road(first, "lanternfall"), INSTALL_ROAD);

    auto again = run({"install_game", R"({"slug":"lanternfall"})", "verify_game", R"({"slug":"lanternfall"})"});
    auto answered = answers(again);
    ASSERT_EQ(answered.size(), 2u);
    // Installing an already installed game answers "installed" and queues nothing.
    EXPECT_EQ(answered[0], json::parse(R"({"ok":{"action":"installed"}})"));
    EXPECT_EQ(answered[1]["ok"]["ok"], true);
    EXPECT_EQ(answered[1]["ok"]["bad_count"], 0);
    EXPECT_GT(answered[1]["ok"]["checked"].get<int>(), 0);

    // One byte flipped, size kept.
    auto level = game_dir("lanternfall") / "data" / "level-1.txt";
    std::string bytes = *read_file_bytes(level);
    // XOR with 1 flips the lowest bit of the first byte and keeps the size, so only the hash can
    // catch the change.
    bytes[0] = static_cast<char>(bytes[0] ^ 1);
    std::ofstream(level, std::ios::binary | std::ios::trunc) << bytes;
    auto damaged = answers(run({"verify_game", R"({"slug":"lanternfall"})"}));
    EXPECT_EQ(damaged[0]["ok"]["bad"], json::array({"data/level-1.txt"}));
    EXPECT_EQ(damaged[0]["ok"]["ok"], false);

    // "force" reinstalls over the damaged copy through the full install road.
    auto repaired = run({"install_game", R"({"slug":"lanternfall","force":true})", "verify_game", R"({"slug":"lanternfall"})"});
    EXPECT_EQ(road(repaired, "lanternfall"), INSTALL_ROAD);
    auto repaired_answers = answers(repaired);
    EXPECT_EQ(repaired_answers[0]["ok"]["action"], "queued");

    auto removed = run({"uninstall_game", R"({"slug":"lanternfall"})", "verify_game", R"({"slug":"lanternfall"})"});
    auto removed_answers = answers(removed);
    EXPECT_EQ(removed_answers[0], json::parse(R"({"ok":null})"));
    EXPECT_EQ(removed_answers[1]["err"]["code"], "not_installed");
    EXPECT_EQ(road(removed, "lanternfall"), std::vector<std::string>{"game://uninstalled"});
    EXPECT_FALSE(fs::exists(game_dir("lanternfall")));
    EXPECT_EQ(read_json_file(local_dir() / "installs.json"), json::object());
}

TEST_F(HostInstall, AnOfferedUpdateInstallsAndKeepsTheSaveFile)
{
    // A copy of the sample store, so the offer can be swapped in.
    auto fixtures = root / "fixtures";
    // The script below edits the fixtures, so the host is pointed at a copy instead of the source
    // tree.
    fs::copy(TOLVANE_SOURCE_DIR "/fixtures", fixtures, fs::copy_options::recursive);
    environment["TOLVANE_FIXTURES_DIR"] = fixtures.string();
    ASSERT_EQ(road(run({"install_game", R"({"slug":"lanternfall"})"}), "lanternfall"), INSTALL_ROAD);
    // A file the install didn't place, which must survive the update.
    std::ofstream(game_dir("lanternfall") / "save.dat") << "level 3";

    auto none = answers(run({"check_game_updates", "{}"}));
    EXPECT_EQ(none[0], json::parse(R"({"ok":[]})"));

    auto offer = std::string("bash '" TOLVANE_SOURCE_DIR "/scripts/fixtures-offer-update.sh' '") + fixtures.string() +
                 "' > /dev/null";
    // Changes the copied fixtures so the store offers a newer lanternfall; the script's output is
    // discarded.
    ASSERT_EQ(std::system(offer.c_str()), 0);
    // With the settings left as they are, the check both lists the update and installs it in the
    // same run.
    auto lines = run({"check_game_updates", "{}"});
    auto answered = answers(lines);
    ASSERT_EQ(answered[0]["ok"].size(), 1u);
    EXPECT_EQ(answered[0]["ok"][0]["slug"], "lanternfall");
    auto steps = road(lines, "lanternfall");
    ASSERT_EQ(steps.size(), INSTALL_ROAD.size());
    EXPECT_EQ(steps, INSTALL_ROAD);
    auto record = installed_record("lanternfall");
    EXPECT_EQ((*record)["version"], "1.3.0");
    EXPECT_EQ(read_file_bytes(game_dir("lanternfall") / "save.dat"), "level 3");
    // The installed update is no longer offered.
    auto later = answers(run({"check_game_updates", "{}"}));
    EXPECT_EQ(later[0], json::parse(R"({"ok":[]})"));
}

TEST_F(HostInstall, ASampleGameRunsAndItsUpdateWaitsForItsEnd)
{
    auto fixtures = root / "fixtures";
    fs::copy(TOLVANE_SOURCE_DIR "/fixtures", fixtures, fs::copy_options::recursive);
    environment["TOLVANE_FIXTURES_DIR"] = fixtures.string();
    ASSERT_EQ(road(run({"install_game", R"({"slug":"lanternfall"})"}), "lanternfall"), INSTALL_ROAD);
    auto offer = std::string("bash '" TOLVANE_SOURCE_DIR "/scripts/fixtures-offer-update.sh' '") + fixtures.string() +
                 "' > /dev/null";
    ASSERT_EQ(std::system(offer.c_str()), 0);

    // Auto-update is turned off, so the check only lists the update. The game is started before
    // update_game is called.
    auto lines = run({"settings_set", R"({"patch":{"auto_update_games":false}})", "check_game_updates", "{}",
                      "play_game", R"({"slug":"lanternfall"})", "update_game", R"({"slug":"lanternfall"})"});
    auto answered = answers(lines);
    ASSERT_EQ(answered.size(), 4u);
    // play_game answers null once the game has been launched.
    EXPECT_EQ(answered[2], json::parse(R"({"ok":null})"));
    // The answer says the update waits for the game to end, so the page can say so at once.
    EXPECT_EQ(answered[3], json::parse(R"({"ok":{"action":"deferred"}})"));
    auto steps = road(lines, "lanternfall");
    // Both running events, start and end, come before the install road, so the update ran only
    // after the game ended.
    std::vector<std::string> expected = {"game://running", "game://running"};
    expected.insert(expected.end(), INSTALL_ROAD.begin(), INSTALL_ROAD.end());
    EXPECT_EQ(steps, expected);
    std::optional<json> ended;
    for (const auto& line : lines)
        if (line.value("event", "") == "game://running" && line["payload"]["running"] == false) ended = line["payload"];
    ASSERT_TRUE(ended.has_value());
    // The sample game is expected to run for at least five seconds before it ends.
    EXPECT_GE((*ended)["seconds"].get<int>(), 5);
    EXPECT_EQ((*installed_record("lanternfall"))["version"], "1.3.0");
}

}  // namespace
}  // namespace tolvane
