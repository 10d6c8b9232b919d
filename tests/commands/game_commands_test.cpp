/*
 * Exercises the install, download control, update and uninstall commands against a fake store and
 * the shared app state. The fixture helpers write install records, read the download queue and
 * progress entries under their mutexes, and route fake store answers for a game. Each test
 * therefore sets state directly, calls a command, then inspects the queue, the entries, the
 * emitted events and the files on disk. The uninstall tests build real folders, symlinks,
 * manifests and records in the temporary directory to pin down exactly what may be deleted.
 */
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cache/response_cache.h"
#include "commands/download_commands.h"
#include "commands/installed_game_commands.h"
#include "installer/download_queue.h"
#include "installer/manifest.h"
#include "installer/uninstall.h"
#include "launch/play_session.h"
#include "state/json_text.h"
#include "support/fake_store.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::json_answer;

class GameCommands : public testing::StoreTest {
protected:
    // Writes an install record under the exclusive installed lock; the title is the slug, and an
    // empty folder records an empty dir.
    void install(const std::string& slug, std::int64_t build_id, const fs::path& folder = {})
    {
        std::unique_lock lock(state().installed_mutex);
        state().installed[slug] = InstallRecord{.slug = slug, .title = slug, .version = "1.0", .build_id = build_id,
                                                .dir = folder.string()};
    }
    // Returns the slugs of the queued jobs in queue order, read under the downloads lock.
    std::vector<std::string> queued()
    {
        std::lock_guard lock(state().downloads_mutex);
        std::vector<std::string> slugs;
        for (const auto& job : state().downloads.queue) slugs.push_back(job.slug);
        return slugs;
    }
    // Returns a copy of the progress entries, so checks after later commands see a snapshot rather
    // than live state.
    std::vector<DownloadProgress> entries()
    {
        std::lock_guard lock(state().downloads_mutex);
        return state().downloads.entries;
    }
    // Routes GET /games/{slug} on the fake store to a 200 answer carrying the game as JSON.
    void game_answer(const std::string& slug, json game) { store.route("GET", "/games/" + slug, json_answer(200, game.dump())); }
    static json linux_build(std::int64_t id) { return {{"id", id}, {"platform", "linux"}, {"arch", "x64"}, {"kind", "zip"}}; }
    // Builds a store game whose latest release is version 1.2; a null title leaves the title key
    // out, which the windows-only case uses to see the slug in the message.
    static json game_with(const json& builds, const char* title = "Moss")
    {
        json game = {{"slug", "moss"}, {"latest", {{"version", "1.2"}, {"builds", builds}}}};
        if (title) game["title"] = title;
        return game;
    }
};

TEST_F(GameCommands, InstallAnswersFollowTheBuildsOfThisPlatform)
{
    struct Case {
        const char* name;
        json builds;
        const char* title;
        std::string answer;  // the JSON text, or "error:" and the message
    };
    // The answers cover a linux build that queues, web and android builds that hand back a URL
    // (android prefers a non-empty url over an empty download_url), and two cases without a usable
    // linux build.
    const Case cases[] = {
        {"linux build", json::array({linux_build(43)}), "Moss", R"({"action":"queued"})"},
        {"web", json::array({{{"platform", "web"}, {"play_url", "https://play.example/moss/"}}}), "Moss",
         R"({"action":"web","title":"Moss","url":"https://play.example/moss/"})"},
        {"android url", json::array({{{"platform", "android"}, {"download_url", ""}, {"url", "https://a.example/m.apk"}}}),
         "Moss", R"({"action":"android","title":"Moss","url":"https://a.example/m.apk"})"},
        {"android none", json::array({{{"platform", "android"}}}), "Moss", R"({"action":"android","title":"Moss","url":null})"},
        {"windows only", json::array({{{"id", 1}, {"platform", "windows"}, {"arch", "x64"}}}), nullptr,
         "error:moss isn't available for Linux yet"},
        {"id not whole", json::array({{{"id", 42.5}, {"platform", "linux"}, {"arch", "x64"}}}), "Moss",
         "error:No downloadable build"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(state().downloads_mutex);
            // The queue is reset for each case so the empty-queue check in the error branch sees
            // only this case's effect.
            state().downloads = DownloadQueue{};
        }
        game_answer("moss", game_with(c.builds, c.title));
        auto answer = install_game(app(), "moss", false);
        if (c.answer.starts_with("error:")) {
            ASSERT_FALSE(answer.has_value());
            // substr(6) drops the six-character "error:" prefix to leave the expected message.
            EXPECT_EQ(answer.error().message, c.answer.substr(6));
            // Both failures share the no_build code; with id 42.5 the only linux build is not
            // counted as downloadable.
            EXPECT_EQ(answer.error().code, "no_build");
            EXPECT_TRUE(queued().empty());
        } else {
            ASSERT_TRUE(answer.has_value()) << answer.error().message;
            EXPECT_EQ(answer->dump(), c.answer);
        }
    }
    // The fetched game is kept in the response cache under the key "game-moss".
    EXPECT_TRUE(fs::exists(cache_path(state(), "game-moss")));
}

TEST_F(GameCommands, InstallComparesBuildIdsAndForceReinstalls)
{
    // Installed build 42 matches the latest build 42, so a plain install answers installed and
    // queues nothing, while force queues it anyway.
    install("moss", 42);
    game_answer("moss", game_with(json::array({linux_build(42)})));
    EXPECT_EQ(install_game(app(), "moss", false)->dump(), R"({"action":"installed"})");
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(install_game(app(), "moss", true)->dump(), R"({"action":"queued"})");
    EXPECT_EQ(queued(), std::vector<std::string>{"moss"});
    ASSERT_EQ(entries().size(), 1u);
    // The forced entry is marked as an update because a record already exists, and it carries the
    // store's latest version 1.2.
    EXPECT_TRUE(entries()[0].update);
    EXPECT_EQ(entries()[0].version, "1.2");
}

TEST_F(GameCommands, InstallFallsBackOnTheCachedGame)
{
    // Empty, upper-case and dotted slugs are refused before any request reaches the store.
    for (const char* slug : {"", "Moss", "a.b"}) EXPECT_EQ(install_game(app(), slug, false).error().code, "bad_slug");
    EXPECT_TRUE(store.requests().empty());

    store.route("GET", "/games/moss", json_answer(503, "{}"));
    auto failed = install_game(app(), "moss", false);
    ASSERT_FALSE(failed.has_value());
    // With the store failing and nothing cached, the error carries the HTTP status 503.
    EXPECT_EQ(failed.error().status, 503);

    // A cached copy without the annotation is annotated in memory.
    cache_put(state(), "game-moss", game_with(json::array({linux_build(7)})));
    // The store still answers 503 here, so the queued answer can only come from the cached game.
    EXPECT_EQ(install_game(app(), "moss", false)->dump(), R"({"action":"queued"})");
}

TEST_F(GameCommands, DownloadControlsPauseResumeCancelAndDismiss)
{
    ASSERT_TRUE(enqueue_download(app(), "moss", "Moss", "1.0", linux_build(5)).has_value());
    // Events are cleared after enqueueing so the counts below start from zero.
    test_app.events.clear();

    dl_pause(app(), "moss");
    dl_pause(app(), "moss");
    // Pausing twice emits a progress event each time, so a repeated pause is not silently dropped.
    ASSERT_EQ(test_app.events.events_named("dl://progress").size(), 2u);
    EXPECT_EQ(entries()[0].phase, "paused");
    dl_resume(app(), "moss");
    EXPECT_EQ(entries()[0].phase, "queued");
    // Dismiss leaves an entry that still has a queued job; only cancel removes both the job and
    // its entry.
    dl_dismiss(app(), "moss");
    EXPECT_EQ(entries().size(), 1u);

    dl_cancel(app(), "moss");
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(entries().empty());
    // The last progress event reports the cancelled phase even though the entry itself is gone.
    EXPECT_EQ(test_app.events.events_named("dl://progress").back().payload["phase"], "cancelled");

    // A finished entry without a job: pause leaves it alone, dismiss removes it.
    {
        std::lock_guard lock(state().downloads_mutex);
        state().downloads.entries.push_back(DownloadProgress{.slug = "fern", .phase = "error"});
    }
    test_app.events.clear();
    dl_pause(app(), "fern");
    dl_resume(app(), "fern");
    // Pause and resume on an entry without a job emit nothing and keep its phase.
    EXPECT_TRUE(test_app.events.events().empty());
    EXPECT_EQ(entries()[0].phase, "error");
    dl_dismiss(app(), "fern");
    EXPECT_TRUE(entries().empty());

    for (const char* slug : {"", "Moss"}) EXPECT_EQ(update_game(app(), slug).error().code, "bad_slug");
    // A valid slug with no known update answers this message rather than bad_slug.
    EXPECT_EQ(update_game(app(), "moss").error().message, "No update available");
}

TEST_F(GameCommands, UpdateAnswersNullWhenQueuedAndSaysWhenItWaitsForTheGame)
{
    // Setup: build 1 installed, an update to build 2 known, and then a play session started for
    // the game.
    install("moss", 1);
    {
        std::lock_guard lock(state().available_updates_mutex);
        state().available_updates["moss"] = json{{"slug", "moss"}, {"build", linux_build(2)}, {"to", "1.1"}};
    }
    begin_play_session(app(), "moss", test_app.clock.now());
    auto waiting = update_game(app(), "moss");
    ASSERT_TRUE(waiting.has_value());
    // While the game runs the update is not queued; the answer says it is deferred.
    EXPECT_EQ(*waiting, (json{{"action", "deferred"}}));
    EXPECT_TRUE(queued().empty());
    finish_play_session(app(), "moss", 0);
    // The session's end queued it: asked again, it is already on its way.
    EXPECT_EQ(queued(), (std::vector<std::string>{"moss"}));
    auto pending = update_game(app(), "moss");
    ASSERT_TRUE(pending.has_value());
    // Once the update is already queued, asking again answers JSON null.
    EXPECT_EQ(*pending, json(nullptr));
}

TEST_F(GameCommands, UninstallRemovesOnlyAFolderThatNamesTheGame)
{
    auto root = dir / "games";
    // Each marker folder gets a save file and an install record naming the given slug, which may
    // differ from the folder.
    auto write_marker = [&](const std::string& folder, const std::string& slug) {
        fs::create_directories(root / folder);
        std::ofstream(root / folder / "save.dat") << "progress";
        std::ofstream(root / folder / INSTALL_RECORD_FILE) << install_record_pretty_json(InstallRecord{.slug = slug});
    };
    // moss holds its own record and is removed; fern's record names another game, so its files
    // stay.
    write_marker("moss", "moss");
    write_marker("fern", "other");
    // A folder of the user's with no record: it stays, whatever it holds.
    fs::create_directories(root / "reed");
    std::ofstream(root / "reed" / "notes.txt") << "mine";
    install("moss", 1, root / "moss");
    install("fern", 2, root / "fern");
    install("reed", 3, root / "reed");
    {
        // Listed, but its folder was gone at start: only the entry is left to remove.
        std::unique_lock lock(state().installed_mutex);
        state().unreadable_installs["gone"] = (root / "gone").string();
    }
    {
        std::lock_guard lock(state().available_updates_mutex);
        state().available_updates["moss"] = json{{"slug", "moss"}};
    }
    for (const char* slug : {"moss", "fern", "reed", "gone"}) {
        SCOPED_TRACE(slug);
        ASSERT_TRUE(uninstall_game(app(), slug).has_value());
        EXPECT_EQ(test_app.events.events_named("game://uninstalled").back().payload, json({{"slug", slug}}));
    }
    EXPECT_FALSE(fs::exists(root / "moss"));
    EXPECT_TRUE(fs::exists(root / "fern" / "save.dat"));
    EXPECT_TRUE(fs::exists(root / "reed" / "notes.txt"));
    EXPECT_TRUE(state().installed.empty());
    EXPECT_TRUE(state().available_updates.empty());
    // The saved installs file is rewritten to an empty object once all four games are gone, and
    // moss's pending update is dropped with it.
    EXPECT_EQ(read_json_file(state().local_dir / "installs.json"), json::object());
    EXPECT_EQ(uninstall_game(app(), "moss").error().code, "not_installed");
    // A second uninstall answers not_installed, while an upper-case slug is refused as bad_slug
    // first.
    EXPECT_EQ(uninstall_game(app(), "MOSS").error().code, "bad_slug");
}

// A game folder moved elsewhere and linked back: the link goes; behind it only this game's own
// files, and only when the folder there holds this game's record. However the record spells the
// link's name ("/", "/.", "/saves/.."), the decision is made on the link, never through it.
TEST_F(GameCommands, UninstallOfALinkedGameFolder)
{
    // Each suffix is appended to the recorded folder; every one still names the link itself, never
    // a path inside it.
    const char* spellings[] = {"", "/", "/.", "/./", "/saves/..", "/saves/../."};
    for (std::size_t index = 0; index < std::size(spellings); ++index) {
        SCOPED_TRACE(spellings[index]);
        // Each spelling gets its own base folder, so runs never share files.
        fs::path base = dir / std::to_string(index);
        fs::path root = base / "games";
        auto moved = [&](const std::string& folder, const std::string& record_slug) {
            fs::path target = base / "elsewhere" / folder;
            fs::create_directories(target / "bin");
            fs::create_directories(target / "saves");
            std::ofstream(target / "bin/game") << "game";
            std::ofstream(target / "save.dat") << "progress";
            // The manifest lists one file inside the folder and one that climbs out of it; the
            // keep files checked below must survive.
            std::ofstream(target / MANIFEST_FILE) << R"({"files":[{"p":"bin/game","s":4},{"p":"../keep.txt","s":4}]})";
            std::ofstream(target / INSTALL_RECORD_FILE) << install_record_pretty_json(InstallRecord{.slug = record_slug});
            fs::create_directories(root);
            // games/{folder} is a symlink to elsewhere/{folder}, where the real files live.
            fs::create_symlink(target, root / folder);
            return target;
        };
        fs::create_directories(base / "elsewhere");
        std::ofstream(base / "keep.txt") << "keep";
        std::ofstream(base / "elsewhere/keep.txt") << "keep";
        fs::path moss = moved("moss", "moss");
        fs::path fern = moved("fern", "other");
        install("moss", 1, (root / "moss").string() + spellings[index]);
        install("fern", 2, (root / "fern").string() + spellings[index]);
        for (const char* slug : {"moss", "fern"}) {
            SCOPED_TRACE(slug);
            ASSERT_TRUE(uninstall_game(app(), slug).has_value());
            // symlink_status is used so that a dangling link would still count as present; the
            // link is gone for both games.
            EXPECT_FALSE(fs::exists(fs::symlink_status(root / slug)));
        }
        // Behind moss's link the manifest's bin files, the record and the manifest are removed,
        // while the save file and saves folder stay.
        EXPECT_FALSE(fs::exists(moss / "bin"));
        EXPECT_FALSE(fs::exists(moss / INSTALL_RECORD_FILE));
        EXPECT_FALSE(fs::exists(moss / MANIFEST_FILE));
        EXPECT_TRUE(fs::exists(moss / "save.dat"));
        EXPECT_TRUE(fs::exists(moss / "saves"));
        // fern's record names another game, so nothing behind its link is touched.
        EXPECT_TRUE(fs::exists(fern / "bin/game"));
        EXPECT_TRUE(fs::exists(fern / INSTALL_RECORD_FILE));
        EXPECT_TRUE(fs::exists(base / "elsewhere/keep.txt"));
        // Neither keep.txt is deleted, despite the manifest entry pointing outside the game
        // folder.
        EXPECT_TRUE(fs::exists(base / "keep.txt"));
        EXPECT_TRUE(state().installed.empty());
    }
}

// A recorded folder that cannot be the game's ("{root}/{slug}" in some root) is never deleted
// through, even when it holds the game's record: the uninstall fails and the game stays.
TEST_F(GameCommands, UninstallNeverDeletesAFolderThatCannotBeTheGames)
{
    auto games = dir / "games";
    // Records naming moss are written both in games/moss and in games/moss/bin, so every candidate
    // folder looks like the game.
    for (const char* folder : {"moss/bin", "moss"}) {
        fs::create_directories(games / folder);
        std::ofstream(games / folder / INSTALL_RECORD_FILE) << install_record_pretty_json(InstallRecord{.slug = "moss"});
    }
    // None of these paths is games/moss itself: a subfolder, the parent reached through "..", a
    // relative path and the filesystem root.
    for (const std::string& recorded : {(games / "moss" / "bin").string(), (games / "moss" / "..").string(),
                                        std::string("games/moss"), std::string("/")}) {
        SCOPED_TRACE(recorded);
        install("moss", 1, recorded);
        auto refused = uninstall_game(app(), "moss");
        ASSERT_FALSE(refused.has_value());
        // Each refusal answers uninstall_failed, leaves the record on disk and keeps the game
        // listed.
        EXPECT_EQ(refused.error().code, "uninstall_failed");
        EXPECT_TRUE(fs::exists(games / "moss" / "bin" / INSTALL_RECORD_FILE));
        EXPECT_TRUE(state().installed.contains("moss"));
    }
}

TEST_F(GameCommands, UninstallRefusesARunningGameAndCancelsAFirstDownload)
{
    // moss is installed while fern is only queued for download, never installed.
    install("moss", 1, dir / "games" / "moss");
    ASSERT_TRUE(enqueue_download(app(), "fern", "Fern", "1.0", linux_build(5)).has_value());
    begin_play_session(app(), "moss", test_app.clock.now());
    auto refused = uninstall_game(app(), "moss");
    ASSERT_FALSE(refused.has_value());
    // A running session refuses the uninstall with this code and message, and the game stays
    // listed.
    EXPECT_EQ(refused.error().code, "game_running");
    EXPECT_EQ(refused.error().message, "Close the game first");
    EXPECT_EQ(state().installed.size(), 1u);

    auto only_downloading = uninstall_game(app(), "fern");
    ASSERT_FALSE(only_downloading.has_value());
    // fern answers not_installed, yet its queued first download is cancelled by the attempt.
    EXPECT_EQ(only_downloading.error().code, "not_installed");
    EXPECT_TRUE(queued().empty());
}

TEST_F(GameCommands, UninstallWaitsForAnInstallUnderWayOrAnswersBusy)
{
    auto folder = dir / "games" / "moss";
    fs::create_directories(folder);
    std::ofstream(folder / INSTALL_RECORD_FILE) << install_record_pretty_json(InstallRecord{.slug = "moss"});
    install("moss", 1, folder);
    // The worker holds the job and never lets go: the cancel cannot reach an install.
    {
        std::lock_guard lock(state().downloads_mutex);
        // An active control with no worker behind it means the cancel never completes, so the
        // uninstall answers busy instead of waiting forever.
        state().downloads.active.emplace("moss", std::make_shared<DownloadControl>());
    }
    auto busy = uninstall_game(app(), "moss");
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().code, "busy");
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_EQ(state().installed.size(), 1u);
}

TEST_F(GameCommands, UninstallsTakeTurnsWithAnotherOperationOfTheGame)
{
    auto folder = dir / "games" / "moss";
    fs::create_directories(folder);
    std::ofstream(folder / INSTALL_RECORD_FILE) << install_record_pretty_json(InstallRecord{.slug = "moss"});
    install("moss", 1, folder);
    std::atomic<int> answered = 0;
    // Each thread writes only its own slot, and the slots are read only after both joins.
    Result<nlohmann::json> answers[2];
    // An install placing a build of the game holds its turn.
    std::optional<GameOperationGuard::Turn> placing(state().game_operations.wait_for_turn("moss"));
    // Both uninstalls block on moss's turn, held by placing.
    std::jthread first([&] {
        answers[0] = uninstall_game(app(), "moss");
        ++answered;
    });
    std::jthread second([&] {
        answers[1] = uninstall_game(app(), "moss");
        ++answered;
    });
    // After 200 ms neither uninstall has answered and the record is still on disk, so both are
    // really waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(answered, 0);
    EXPECT_TRUE(fs::exists(folder / INSTALL_RECORD_FILE));
    // Another game's operations do not wait meanwhile.
    (void)state().game_operations.wait_for_turn("fern");
    // Releasing the held turn lets one uninstall remove the game; the other, running after it,
    // finds nothing installed.
    placing.reset();
    first.join();
    second.join();
    EXPECT_EQ(answered, 2);
    // Each bool adds one for a successful answer, so exactly one uninstall must have succeeded.
    int removed = answers[0].has_value() + answers[1].has_value();
    EXPECT_EQ(removed, 1);
    for (const auto& answer : answers) {
        if (answer) continue;
        EXPECT_EQ(answer.error().code, "not_installed");
    }
    EXPECT_FALSE(fs::exists(folder));
    // Only the uninstall that removed the game emits an event.
    EXPECT_EQ(test_app.events.events_named("game://uninstalled").size(), 1u);
}

}  // namespace
}  // namespace tolvane
