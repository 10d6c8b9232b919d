/*
 * Tests of the download worker, run either one job at a time through run_next_download_job or as
 * the long-lived download_worker loop, against a fake store that serves a 600,000-byte build. The
 * real install step is swapped for a lambda that writes no game files: it records the partial file
 * and root it was handed and obeys the fixture fields install_error, during_install and
 * installed_before. Each test enqueues a job, runs the worker, and then checks the emitted events,
 * the downloads entries and queue, the registry, and the partial file and its marker on disk.
 * Routes whose body stalls midway let tests pause, cancel or move the install folder while a
 * download is still running.
 */
#include "installer/download_worker.h"

#include <thread>

#include <gtest/gtest.h>

#include "cache/response_cache.h"
#include "installer/download_queue.h"
#include "installer/work_folder.h"
#include "state/json_text.h"
#include "state/settings_store.h"
#include "support/download_support.h"
#include "support/fake_store.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LoopbackReply;
using testing::ReceivedRequest;

class DownloadWorkerTest : public testing::DownloadTest {
protected:
    // Sets up every test: the API base points at the fake store, and the library PUT answers 500,
    // which the tests only check was requested. The build body and its route are set here, and
    // both worker steps are replaced.
    DownloadWorkerTest()
    {
        state().api_env = store.base();
        store.route("PUT", "/library/abc", testing::json_answer(500, "{}"));
        // The body behind "/build"; build_for takes its size and sha256 from these bytes, so
        // verification passes unless a test routes other bytes.
        bytes = testing::pattern_bytes(600'000);
        store.route("GET", "/build", [this](const testing::FakeRequest&) {
            return testing::FakeAnswer{200, bytes, "application/octet-stream"};
        });
        // Extracts nothing. It logs the partial path and root, runs the during_install hook, then
        // fails with install_error if one is set. Otherwise it returns a record whose dir is
        // root/slug. Before returning it asserts that the registry still matches installed_before,
        // so a worker that registered the game before the step returned would fail the test.
        steps.install = [this](DiskFeatures&, const fs::path& root, const std::string& slug, const std::string& title,
                               const std::string& version, const json& build, const fs::path& part) -> Result<InstallRecord> {
            installs.push_back(part);
            roots.push_back(root);
            if (during_install) during_install();
            if (install_error) return std::unexpected(*install_error);
            {
                // The registry is written only after the installation returns.
                std::shared_lock lock(state().installed_mutex);
                EXPECT_EQ(state().installed.contains(slug), installed_before);
            }
            return InstallRecord{slug, title, version, *build_id_of(build), "linux", "x64", "exe", "game",
                                 "2026-01-01T00:00:00Z", 10, (root / slug).string()};
        };
        steps.announce_updates = [this](const AppHandle&) { test_app.events.emit("updates://available", "[]"); };
    }

    // The id defaults to 42; the partial path depends on the build, so build_for(41) and
    // build_for(42) name different partial files.
    json build_for(std::int64_t id = 42)
    {
        return json{{"id", id}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}, {"download_url", store.url("/build")}};
    }

    fs::path part_for(const std::string& slug, const json& build)
    {
        return partial_download_path(install_root(state()), slug, build);
    }

    // Acts like the pause command. It needs a control to exist for the slug. It sets the flag
    // before patching the entry to "paused", and emits progress only if an entry was found.
    void pause(const std::string& slug)
    {
        download_control(state(), slug)->paused = true;
        if (auto entry = patch_download_entry(state(), slug, [](DownloadProgress& e) { e.phase = "paused"; }))
            emit_download_progress(app(), *entry);
    }

    // Clears the flag and sets the entry back to "queued" without emitting. The wakeup notify is
    // what lets a worker that is waiting pick the job again.
    void resume(const std::string& slug)
    {
        download_control(state(), slug)->paused = false;
        (void)patch_download_entry(state(), slug, [](DownloadProgress& e) { e.phase = "queued"; });
        state().download_wakeup.notify();
    }

    // The "phase" field of every progress event so far, in emitted order.
    std::vector<std::string> phases() const
    {
        std::vector<std::string> seen;
        for (const auto& payload : progress_events()) seen.push_back(payload["phase"]);
        return seen;
    }

    bool pending(const std::string& slug) { return is_download_pending(state(), slug); }

    // One job of "abc" running on a thread of its own, its download stalled halfway.
    std::thread start_stalled_job(const json& build)
    {
        // The body now stalls partway. The job runs on its own thread, and this returns only once
        // the GET has arrived and both the marker and the partial file exist. The caller must
        // unblock the job with a pause or cancel before joining the returned thread.
        store.route("GET", "/build", [this](const testing::FakeRequest&) {
            return testing::FakeAnswer{200, bytes, "application/octet-stream", {}, testing::Delivery::StallBody};
        });
        EXPECT_TRUE(enqueue_download(app(), "abc", "Abc", "1", build));
        std::thread worker([this] { run_next_download_job(app(), steps); });
        EXPECT_TRUE(store.wait_for_requests("GET", "/build"));
        // Halfway means on the disk too: the marker written and the partial file made.
        auto part = part_for("abc", build);
        EXPECT_TRUE(wait_until([&] {
            std::error_code error;
            return fs::exists(partial_marker_path(part), error) && fs::exists(part, error);
        }));
        return worker;
    }

    // Changes only the setting, under its lock; no files move here. The new root is returned so
    // tests can look for files under it.
    fs::path change_install_folder()
    {
        auto new_root = dir.path() / "elsewhere";
        std::unique_lock lock(state().settings_mutex);
        state().settings.install_dir = new_root.string();
        return new_root;
    }

    // Polls every 5 ms up to 1000 times, about five seconds. It returns false on timeout and
    // leaves failing to the caller.
    static bool wait_until(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 1000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Declared before the store, so the store's threads are gone before what they serve.
    std::string bytes;
    testing::FakeStore store;
    DownloadWorkerSteps steps;
    // The partial path passed to each install call, in call order.
    std::vector<fs::path> installs;
    // The install root passed to each install call, in call order.
    std::vector<fs::path> roots;
    bool installed_before = false;  // an update: the registry holds the old record meanwhile
    // Runs inside the install step before install_error is checked, so tests can cancel, pause or
    // change the disk mid-install.
    std::function<void()> during_install;
    // When set, the install step fails with this error after the hook has run.
    std::optional<AppError> install_error;
};

TEST_F(DownloadWorkerTest, WholeJobEventsRegistryAndLibrary)
{
    // Signed in and holding a stored update for "abc", so the finished job both calls the library
    // and clears available_updates.
    set_auth(state(), Auth{"t", json::object()});
    state().available_updates["abc"] = json{{"slug", "abc"}};
    ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "1.0", build_for()));
    // Only events from the run itself are compared below.
    clear_events();

    EXPECT_EQ(run_next_download_job(app(), steps), JobRun::Ran);

    // The order the worker must keep: verifying and installing reports, the installed event, the
    // updates announcement, and the "done" report last.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"dl://progress", "dl://progress", "game://installed",
                                                       "updates://available", "dl://progress"}));
    EXPECT_EQ(phases(), (std::vector<std::string>{"verifying", "installing", "done"}));
    auto done = progress_events().back();
    EXPECT_EQ(done["downloaded"], done["total"]);
    EXPECT_EQ(done["total"], bytes.size());
    EXPECT_EQ(test_app.events.events_named("game://installed")[0].payload_text,
              R"({"slug":"abc","title":"Abc","version":"1.0","build_id":42,"platform":"linux","arch":"x64",)"
              R"("kind":"exe","exec":"game","installed_at":"2026-01-01T00:00:00Z","size":10,"dir":")" +
                  (install_root(state()) / "abc").string() + R"("})");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0], part_for("abc", build_for()));
    EXPECT_FALSE(fs::exists(installs[0]));
    EXPECT_FALSE(fs::exists(partial_marker_path(installs[0])));
    EXPECT_TRUE(state().installed.contains("abc"));
    EXPECT_TRUE(read_json_file(state().local_dir / "installs.json")->contains("abc"));
    EXPECT_TRUE(state().available_updates.empty());
    EXPECT_FALSE(pending("abc"));
    EXPECT_TRUE(state().downloads.entries.empty());
    // The library PUT may arrive after the job returns, so it is waited for rather than checked at
    // once.
    EXPECT_TRUE(store.wait_for_requests("PUT", "/library/abc"));
}

TEST_F(DownloadWorkerTest, AGameStartedWhileItsUpdateDownloadsIsNotReplacedUnderIt)
{
    ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "1", build_for()));
    // Started after the job was queued, as another launcher on this home may start it.
    {
        std::lock_guard lock(state().running_games_mutex);
        state().running_games["abc"] = std::chrono::steady_clock::now();
    }

    EXPECT_EQ(run_next_download_job(app(), steps), JobRun::Ran);

    // The running game stops the job before the install step is ever called.
    EXPECT_TRUE(installs.empty());
    ASSERT_EQ(state().downloads.entries.size(), 1u);
    EXPECT_EQ(state().downloads.entries[0].phase, "error");
    EXPECT_EQ(state().downloads.entries[0].error, "Close the game before updating it");
    // The whole download stays for the update once the game is closed.
    EXPECT_TRUE(fs::exists(part_for("abc", build_for())));
}

TEST_F(DownloadWorkerTest, WhatTheInstallationLeftGoesAfterTheLastReport)
{
    // Leaves a claimed staging folder holding a file, standing in for what an installation leaves
    // behind.
    during_install = [this] {
        fs::path staging = install_root(state()) / ".staging/abc-42";
        auto claimed = WorkFolder::claim(state().disk_features, staging, UnmarkedEntry::Refuse);
        ASSERT_TRUE(claimed);
        testing::write_text(staging / "old-build.pak", "old");
    };
    std::vector<std::string> reported_before_removal;
    bool worker_busy_meanwhile = false;
    // Records the phases reported so far and the removing_leftovers flag (read under
    // downloads_mutex) before the real removal runs.
    steps.remove_leftovers = [&](const fs::path& root) {
        reported_before_removal = phases();
        std::lock_guard lock(state().downloads_mutex);
        worker_busy_meanwhile = state().downloads.removing_leftovers;
        remove_installation_leftovers(root);
    };
    ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "1.0", build_for()));
    EXPECT_EQ(run_next_download_job(app(), steps), JobRun::Ran);

    // "done" was already reported, the worker was flagged busy during removal, and the flag is
    // cleared once removal ends.
    EXPECT_EQ(reported_before_removal.back(), "done");
    EXPECT_TRUE(worker_busy_meanwhile);
    EXPECT_FALSE(state().downloads.removing_leftovers);
    EXPECT_FALSE(fs::exists(install_root(state()) / ".staging"));
}

TEST_F(DownloadWorkerTest, SignedOutAndWithoutStoredUpdateNoLibraryCallNoUpdatesEvent)
{
    ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "1.0", build_for()));
    EXPECT_EQ(run_next_download_job(app(), steps), JobRun::Ran);
    EXPECT_TRUE(test_app.events.events_named("updates://available").empty());
    test_app.runtime.reset();  // drains any task the worker started
    EXPECT_TRUE(store.requests_to("PUT", "/library/abc").empty());
}

TEST_F(DownloadWorkerTest, PausedJobsKeepTheirPlaceWhileOthersRun)
{
    ASSERT_TRUE(enqueue_download(app(), "a", "A", "1", build_for(1)));
    ASSERT_TRUE(enqueue_download(app(), "b", "B", "1", build_for(2)));
    // The paused first job is passed over but keeps its place; "b" runs, and the second run finds
    // only the paused job, so it reports NothingToRun.
    pause("a");

    EXPECT_EQ(run_next_download_job(app(), steps), JobRun::Ran);
    EXPECT_TRUE(state().installed.contains("b"));
    ASSERT_EQ(state().downloads.queue.size(), 1u);
    EXPECT_EQ(state().downloads.queue.front().slug, "a");
    EXPECT_EQ(run_next_download_job(app(), steps), JobRun::NothingToRun);
}

// An install of the running build while a pause is still stopping it: the install wins, whether
// the download saw the pause already or not.
TEST_F(DownloadWorkerTest, InstallWhileAPauseStopsTheRunningJobWins)
{
    auto build = build_for();
    std::thread worker = start_stalled_job(build);
    // Pausing the running job and then enqueueing the same build must clear the pause and put the
    // entry back to "queued".
    pause("abc");
    ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "1", build));
    auto control = download_control(state(), "abc");
    ASSERT_TRUE(control);
    EXPECT_FALSE(control->paused);
    {
        std::lock_guard lock(state().downloads_mutex);
        EXPECT_EQ(state().downloads.entries[0].phase, "queued");
    }
    // Ends the stalled download so the worker thread can be joined.
    control->cancelled = true;
    worker.join();
}

TEST_F(DownloadWorkerTest, ErrorsLeaveTheEntryAndThePartialFilesUntilACancel)
{
    // With this URL the download fails before any byte is written.
    store.route("GET", "/gone", testing::json_answer(500, "{}"));
    auto build = build_for();
    build["download_url"] = store.url("/gone");
    ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "1", build));

    EXPECT_EQ(run_next_download_job(app(), steps), JobRun::Ran);

    EXPECT_FALSE(pending("abc"));
    ASSERT_EQ(state().downloads.entries.size(), 1u);
    EXPECT_EQ(state().downloads.entries[0].phase, "error");
    EXPECT_EQ(state().downloads.entries[0].error, "Download failed (HTTP 500)");
    // Nothing was written: no partial file, so no marker either.
    EXPECT_FALSE(fs::exists(partial_marker_path(part_for("abc", build))));
    EXPECT_TRUE(installs.empty());

    // The disk failed, not the archive: the download stays for a retry.
    install_error = AppError{"io", "Couldn't extract the game: x: No space left on device", 0};
    // Back to the normal URL, so the download completes and only the install step fails.
    ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "1", build_for()));
    EXPECT_EQ(run_next_download_job(app(), steps), JobRun::Ran);
    EXPECT_EQ(state().downloads.entries[0].error, "Couldn't extract the game: x: No space left on device");
    EXPECT_EQ(phases().back(), "error");
    auto part = part_for("abc", build_for());
    ASSERT_TRUE(fs::exists(part));

    // A cancel of the failed entry drops its partial files like any cancel, with no error text.
    cancel_download(app(), "abc");
    EXPECT_TRUE(state().downloads.entries.empty());
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(partial_marker_path(part)));
    auto last = progress_events().back();
    EXPECT_EQ(last["phase"], "cancelled");
    EXPECT_TRUE(last["error"].is_null());
}

TEST_F(DownloadWorkerTest, AFinishedInstallRemovesTheGamesOtherPartialFiles)
{
    // Left by a kill during an older build's download, and another game's kept for a resume.
    for (const auto& part : {part_for("abc", build_for(41)), part_for("xyz", build_for(1))}) {
        testing::write_text(part, "half");
        testing::write_text(partial_marker_path(part), "{}");
    }
    ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "1", build_for()));
    EXPECT_EQ(run_next_download_job(app(), steps), JobRun::Ran);
    // Only the installed game's stale partial (build 41) and its marker are removed; the other
    // game's partial is kept for its resume.
    ASSERT_TRUE(state().installed.contains("abc"));
    EXPECT_FALSE(fs::exists(part_for("abc", build_for(41))));
    EXPECT_FALSE(fs::exists(partial_marker_path(part_for("abc", build_for(41)))));
    EXPECT_TRUE(fs::exists(part_for("xyz", build_for(1))));
    EXPECT_TRUE(fs::exists(partial_marker_path(part_for("xyz", build_for(1)))));
}

TEST_F(DownloadWorkerTest, AnInstallThatUsedThePartialFileUpLeavesNoMarker)
{
    // A single file is moved into the game's folder before a later step fails.
    during_install = [this] { fs::remove(part_for("abc", build_for())); };
    // The hook has already deleted the partial file, so the failure must not leave a marker that
    // points at nothing.
    install_error = AppError{"io", "No space left on device", 0};
    ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "1", build_for()));
    EXPECT_EQ(run_next_download_job(app(), steps), JobRun::Ran);
    EXPECT_EQ(phases().back(), "error");
    EXPECT_FALSE(fs::exists(partial_marker_path(part_for("abc", build_for()))));
}

TEST_F(DownloadWorkerTest, UnwritableInstallRootFailsBeforeAnyRequest)
{
    // A regular file at this path makes dir/file/games impossible to create, so the root check
    // must fail.
    testing::write_text(dir.path() / "file", "x");
    {
        std::unique_lock lock(state().settings_mutex);
        state().settings.install_dir = (dir.path() / "file" / "games").string();
    }
    ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "1", build_for()));
    EXPECT_EQ(run_next_download_job(app(), steps), JobRun::Ran);
    ASSERT_TRUE(state().downloads.entries[0].error);
    EXPECT_TRUE(state().downloads.entries[0].error->starts_with("Can't write to the install folder: "));
    // The check runs before the download, so no GET reaches the store.
    EXPECT_TRUE(store.requests_to("GET", "/build").empty());
}

TEST_F(DownloadWorkerTest, PauseDuringDownloadThenResumeContinuesFromThePartialFile)
{
    store.route("GET", "/build", [this](const testing::FakeRequest&) {
        return testing::FakeAnswer{200, bytes, "application/octet-stream", {}, testing::Delivery::StallBody};
    });
    ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "1", build_for()));
    std::jthread worker([&](std::stop_token stop) { download_worker(app(), steps, stop); });
    ASSERT_TRUE(store.wait_for_requests("GET", "/build"));
    // The body has sent its half and stalls; the pause keeps what reached the launcher by then.
    auto part = part_for("abc", build_for());
    // Waits until the body has sent its first part and stalled, so the pause lands mid-transfer.
    ASSERT_TRUE(store.wait_for_stalled());
    pause("abc");
    // The paused job leaves the active slot and goes back to the queue; only then are the queue
    // and file size checked.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(state().downloads_mutex);
        return !state().downloads.active && !state().downloads.queue.empty();
    }));
    {
        std::lock_guard lock(state().downloads_mutex);
        ASSERT_EQ(state().downloads.queue.size(), 1u);
        EXPECT_FALSE(state().downloads.active);
        EXPECT_EQ(state().downloads.entries[0].phase, "paused");
    }
    // A busy machine may pause before the whole half has come in: the resume starts where it ended.
    auto kept = fs::file_size(part);
    EXPECT_LE(kept, bytes.size() / 2);

    // Answers ranged requests. substr(6) skips "bytes=", so "bytes=300000-" gives start 300000, a
    // body of bytes 300000..599999 and Content-Range "bytes 300000-599999/600000".
    store.route("GET", "/build", [this](const testing::FakeRequest& request) {
        auto range = request.header("range");
        auto start = range ? std::stoull(range->substr(6)) : 0;
        return testing::FakeAnswer{206, bytes.substr(start), "application/octet-stream",
                                   {{"Content-Range", "bytes " + std::to_string(start) + "-599999/600000"}}};
    });
    resume("abc");
    ASSERT_TRUE(test_app.events.wait_for("game://installed"));
    worker.request_stop();
    state().download_wakeup.notify();
    worker.join();
    auto requests = store.requests_to("GET", "/build");
    ASSERT_EQ(requests.size(), 2u);
    // A range header is sent only if something was kept; an empty partial restarts without one.
    if (kept > 0) EXPECT_EQ(requests[1].header("range"), "bytes=" + std::to_string(kept) + "-");
    else EXPECT_FALSE(requests[1].header("range"));
}

TEST_F(DownloadWorkerTest, CancelDuringDownloadDeletesFilesAndReportsCancelledLast)
{
    store.route("GET", "/build", [this](const testing::FakeRequest&) {
        return testing::FakeAnswer{200, bytes, "application/octet-stream", {}, testing::Delivery::StallBody};
    });
    auto build = build_for();
    ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "1", build));
    std::jthread worker([&](std::stop_token stop) { download_worker(app(), steps, stop); });
    ASSERT_TRUE(store.wait_for_requests("GET", "/build"));
    cancel_download(app(), "abc");
    // The worker is stopped only after the cancel's progress has been emitted, so the last phase
    // can be checked.
    ASSERT_TRUE(test_app.events.wait_for("dl://progress", 2));
    worker.request_stop();
    state().download_wakeup.notify();
    worker.join();

    EXPECT_EQ(phases().back(), "cancelled");
    EXPECT_FALSE(pending("abc"));
    EXPECT_TRUE(state().downloads.entries.empty());
    EXPECT_FALSE(fs::exists(part_for("abc", build)));
    EXPECT_FALSE(fs::exists(partial_marker_path(part_for("abc", build))));
}

TEST_F(DownloadWorkerTest, CancelAfterInstallationBeganEndsInstalled)
{
    // A cancel and a pause arrive while installation is under way; neither may undo or re-queue
    // it.
    during_install = [this] {
        cancel_download(app(), "abc");
        pause("abc");
    };
    ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "1", build_for()));
    EXPECT_EQ(run_next_download_job(app(), steps), JobRun::Ran);
    // The install still ends in "done" with no "cancelled" report, and nothing is put back in the
    // queue.
    EXPECT_EQ(phases().back(), "done");
    auto all = phases();
    EXPECT_EQ(std::ranges::count(all, "cancelled"), 0);
    EXPECT_TRUE(state().installed.contains("abc"));
    EXPECT_TRUE(state().downloads.queue.empty());
}

TEST_F(DownloadWorkerTest, CancelOfAPausedRunningJobDropsIt)
{
    auto build = build_for();
    std::thread worker = start_stalled_job(build);
    auto control = download_control(state(), "abc");
    // Both flags are set directly on the control; the cancel prevails, so the entry is dropped and
    // the partial file deleted.
    control->paused = true;
    control->cancelled = true;
    worker.join();
    EXPECT_FALSE(pending("abc"));
    EXPECT_TRUE(state().downloads.entries.empty());
    EXPECT_EQ(phases().back(), "cancelled");
    EXPECT_FALSE(fs::exists(part_for("abc", build)));
}

// The install folder changed while a download ran: once paused, its files follow the game there.
TEST_F(DownloadWorkerTest, DownloadPausedAfterTheInstallFolderChangedMovesThere)
{
    auto build = build_for();
    std::thread worker = start_stalled_job(build);
    auto old_part = part_for("abc", build);
    // The folder changes after the download has started under the old root.
    auto new_root = change_install_folder();
    pause("abc");
    worker.join();
    auto new_part = partial_download_path(new_root, "abc", build);
    EXPECT_TRUE(fs::exists(new_part));
    EXPECT_TRUE(fs::exists(partial_marker_path(new_part)));
    // The old partial folder is removed as a whole, and the job stays pending so it can resume
    // from the new root.
    EXPECT_FALSE(fs::exists(old_part.parent_path()));
    EXPECT_TRUE(pending("abc"));
}

// The running download's files lie under the root it began with: a cancel after the install
// folder changed deletes them there, and the slug's files under the new root too.
TEST_F(DownloadWorkerTest, CancelDeletesTheFilesUnderTheOldAndTheNewRoot)
{
    auto build = build_for();
    during_install = nullptr;
    std::thread worker = start_stalled_job(build);
    auto old_part = part_for("abc", build);
    auto new_root = change_install_folder();
    auto new_part = partial_download_path(new_root, "abc", build);
    // Plants files for the slug under the new root as well, so the cancel must clean both roots.
    testing::write_text(new_part, "x");
    testing::write_text(partial_marker_path(new_part), "{}");
    cancel_download(app(), "abc");
    worker.join();
    EXPECT_FALSE(fs::exists(new_part));
    EXPECT_FALSE(fs::exists(partial_marker_path(new_part)));
    EXPECT_FALSE(fs::exists(partial_marker_path(old_part)));
    EXPECT_FALSE(fs::exists(old_part));
}

// An update or repair stays in the folder the game's record names, also after the install
// folder changed; a game not installed (or one whose record names no "{root}/{slug}") goes
// into the install root of that moment.
TEST_F(DownloadWorkerTest, BuildIsPlacedBesideTheRecordedGameFolder)
{
    auto old_root = dir.path() / "old-games";
    {
        std::unique_lock lock(state().settings_mutex);
        state().settings.install_dir = (dir.path() / "new-games").string();
    }
    // A recorded dir of root/slug, the same with a trailing slash, or one with "x/.." that
    // resolves to it, all keep the old root. A dir with another name, or no record at all, uses
    // the current install setting.
    const std::pair<std::string, fs::path> cases[] = {
        {(old_root / "abc").string(), old_root},
        {(old_root / "abc").string() + "/", old_root},
        {(old_root / "x/../abc").string(), old_root},
        {(old_root / "not-abc").string(), dir.path() / "new-games"},
        {"", dir.path() / "new-games"},
    };
    for (const auto& [recorded, expected] : cases) {
        SCOPED_TRACE(recorded);
        {
            std::unique_lock lock(state().installed_mutex);
            state().installed.erase("abc");
            // An empty recorded dir stands for a game that isn't installed, so no record is
            // written.
            if (!recorded.empty())
                state().installed["abc"] = InstallRecord{.slug = "abc", .version = "1", .build_id = 1, .dir = recorded};
        }
        roots.clear();
        // Matches whether a record exists, since the install step asserts that the registry is
        // unchanged while it runs.
        installed_before = !recorded.empty();
        ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "2", build_for()));
        ASSERT_EQ(run_next_download_job(app(), steps), JobRun::Ran);
        ASSERT_EQ(roots.size(), 1u);
        EXPECT_EQ(roots[0], expected);
    }
}

}  // namespace
}  // namespace tolvane
