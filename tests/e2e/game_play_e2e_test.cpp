/*
 * Runs the headless host end to end with fixture play. Each test first writes a game folder under
 * the fixtures data folder, holding an install record and a shell script. It then runs the host
 * with a command list and reads the output back as JSON lines. place_game must come before
 * run_host so the host finds the folder when it starts. events_named then keeps only the payloads
 * of one event. The environment turns on the bundled fixtures with no added latency, and root
 * gives each test its own home.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "installer/install_registry.h"
#include "launch/pending_playtime.h"
#include "support/headless_host.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::parsed_lines;
using testing::run_host;

// Play sessions through the real setup and dispatcher of the headless host, offline.
class HostPlay : public ::testing::Test {
protected:
    // The fixtures data folder under the temporary home; the play-time queue file is read from
    // here after a run.
    fs::path local_dir() const { return root / "home/.local/share/com.tolvane.launcher/fixtures"; }
    fs::path install_root() const { return local_dir() / "games"; }

    // A game folder the launcher adopts at start: its record and a script to run.
    void place_game(const std::string& slug, const std::string& script)
    {
        auto folder = install_root() / slug;
        fs::create_directories(folder);
        InstallRecord record{.slug = slug, .title = slug, .version = "1.0", .build_id = 7, .platform = "linux",
                             .arch = "x64", .kind = "exe", .exec = "run.sh", .installed_at = "2026-01-01T00:00:00Z",
                             .size = 1, .dir = folder.string()};
        // The record's exec names run.sh, so the script written next is what play_game starts.
        std::ofstream(folder / INSTALL_RECORD_FILE) << install_record_pretty_json(record);
        std::ofstream(folder / "run.sh") << "#!/bin/sh\n" << script;
        // Marks the script readable and executable by all, and writable by its owner.
        fs::permissions(folder / "run.sh", fs::perms(0755));
    }

    std::vector<json> events_named(const std::vector<json>& lines, const std::string& name)
    {
        std::vector<json> found;
        for (const auto& line : lines)
            if (line.contains("event") && line["event"] == name) found.push_back(line["payload"]);
        return found;
    }

    testing::TempDir root;
    std::map<std::string, std::string> environment{{"TOLVANE_FIXTURES", "1"},
                                                   {"TOLVANE_FIXTURES_DIR", TOLVANE_SOURCE_DIR "/fixtures"},
                                                   {"TOLVANE_FIXTURES_LATENCY_MS", "0"}};
};

TEST_F(HostPlay, ASessionsSecondsReachThePlayTimeQueue)
{
    place_game("moss", "sleep 1.2\n");
    // The second play_game arrives while the first session is still running, so it must fail.
    // --linger-ms keeps the host alive until the game exits and its end event is written.
    auto run = run_host(root.path(),
                        {"--no-background", "--wait-downloads", "--linger-ms", "20000", "play_game",
                         R"({"slug":"moss"})", "play_game", R"({"slug":"moss"})"},
                        environment);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    auto lines = parsed_lines(run);
    ASSERT_GE(lines.size(), 5u) << run.errors;
    // Order matters: the start event comes before the first command's ok answer, then the second
    // command's error.
    EXPECT_EQ(lines[0], json::parse(R"({"event":"game://running","payload":{"running":true,"slug":"moss"}})"));
    EXPECT_EQ(lines[1], json::parse(R"({"ok":null})"));
    EXPECT_EQ(lines[2]["err"]["code"], "already_running");
    auto running = events_named(lines, "game://running");
    ASSERT_EQ(running.size(), 2u);
    // The end event carries the session's whole seconds: a 1.2 s sleep gives 1.
    EXPECT_EQ(running[1], json::parse(R"({"running":false,"seconds":1,"slug":"moss"})"));
    EXPECT_EQ(lines.back(), json::parse(R"({"event":"library://changed","payload":null})"));
    // The finished session's seconds are also queued on disk under the game's slug.
    EXPECT_EQ(read_pending_playtime(local_dir() / "pending-playtime.json"), (PendingPlaytime{{"moss", 1}}));
}

TEST_F(HostPlay, AGameKilledBySignalEndsNormally)
{
    // The script kills its own shell with SIGKILL, so the game ends by a signal rather than an
    // exit code.
    place_game("fern", "kill -KILL $$\n");
    auto run = run_host(root.path(), {"--no-background", "--wait-downloads", "play_game", R"({"slug":"fern"})"},
                        environment);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    auto running = events_named(parsed_lines(run), "game://running");
    ASSERT_EQ(running.size(), 2u) << run.errors;
    // A signal death still yields the normal end event, here with 0 seconds for an immediate exit.
    EXPECT_EQ(running[1], json::parse(R"({"running":false,"seconds":0,"slug":"fern"})"));
}

}  // namespace
}  // namespace tolvane
