#include "installer/download_queue.h"
#include "installer/kept_download_move.h"

#include <fstream>

#include <gtest/gtest.h>

#include "installer/installer_test_files.h"
#include "state/app_state.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DownloadQueueTest : public ::testing::Test {
protected:
    AppState& state() { return test_app.state(); }
    const AppHandle& app() { return test_app.app; }

    // Copies the slugs out while holding downloads_mutex, so the lock is released before any
    // assertion runs on them.
    std::vector<std::string> queued_slugs()
    {
        std::lock_guard lock(state().downloads_mutex);
        std::vector<std::string> slugs;
        for (const auto& job : state().downloads.queue) slugs.push_back(job.slug);
        return slugs;
    }

    // Returns a copy, not a reference, so the entry stays usable after the lock is dropped; a
    // missing slug records a failure and gives a default entry so the test can go on.
    DownloadProgress entry_of(const std::string& slug)
    {
        std::lock_guard lock(state().downloads_mutex);
        for (const auto& entry : state().downloads.entries)
            if (entry.slug == slug) return entry;
        ADD_FAILURE() << "no entry for " << slug;
        return {};
    }

    // Payload texts of every recorded progress event, in the order they were emitted, compared as
    // raw JSON text so key order counts.
    std::vector<std::string> progress_texts() const
    {
        std::vector<std::string> texts;
        for (const auto& event : test_app.events.events_named("dl://progress")) texts.push_back(event.payload_text);
        return texts;
    }

    // Raised wake-ups are remembered: this takes the one permit, if any.
    bool worker_woken() { return state().download_wakeup.wait_for(std::chrono::milliseconds(0)); }

    // Writes both halves of a kept download, the partial file and its marker, at the path the
    // queue itself derives for this slug and build, creating the download folder first.
    void make_partial(const std::string& slug, const json& build)
    {
        auto part = partial_download_path(install_root(state()), slug, build);
        fs::create_directories(part.parent_path());
        std::ofstream(part) << "part";
        std::ofstream(partial_marker_path(part)) << "{}";
    }

    testing::TempDir dir;
    // Declared after dir because it is built from dir.path(); members are constructed in
    // declaration order and destroyed in reverse, so the folder outlives the app.
    testing::TestApp test_app{dir.path()};
};

// The size 1000 from the build becomes "total", and the other counters start at zero with a null
// error.
TEST_F(DownloadQueueTest, FreshEntryIsQueuedAndEmittedWithNineKeysInOrder)
{
    ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "1.0", json{{"id", 42}, {"size", 1000}}));

    EXPECT_EQ(progress_texts(), std::vector<std::string>{
                                    R"({"slug":"abc","title":"Abc","version":"1.0","phase":"queued","downloaded":0,)"
                                    R"("total":1000,"bps":0,"error":null,"update":false})"});
    EXPECT_EQ(queued_slugs(), std::vector<std::string>{"abc"});
    EXPECT_TRUE(is_download_pending(state(), "abc"));
    EXPECT_TRUE(worker_woken());
}

TEST_F(DownloadQueueTest, UpdateFlagFollowsTheRegistry)
{
    state().installed["abc"] = InstallRecord{.slug = "abc"};
    ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "2.0", json{{"id", 1}}));
    EXPECT_TRUE(entry_of("abc").update);
}

// Each case lacks a plain integer id: a floating 3.0, a string, no id, the largest unsigned 64-bit
// value, or a build that is not an object.
TEST_F(DownloadQueueTest, RefusesRunningGamesAndBuildsWithoutIntegerId)
{
    struct Case {
        json build;
        std::string code;
    };
    const Case cases[] = {
        {json{{"id", 3.0}}, "no_build"},
        {json{{"id", "3"}}, "no_build"},
        {json{{"size", 3}}, "no_build"},
        {json{{"id", 18446744073709551615ull}}, "no_build"},
        {json::array({1}), "no_build"},
    };
    for (const auto& c : cases) {
        auto result = enqueue_download(app(), "abc", "Abc", "1", c.build);
        ASSERT_FALSE(result) << c.build;
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().message, "No downloadable build");
    }

    ASSERT_TRUE(enqueue_download(app(), "abc", "Abc", "1", json{{"id", 1}}));
    download_control(state(), "abc")->paused = true;
    state().running_games["abc"] = std::chrono::steady_clock::now();
    // The refusal for a running game must leave the job's paused flag as it was and emit nothing,
    // so only the first enqueue's event exists.
    auto running = enqueue_download(app(), "abc", "Abc", "1", json{{"id", 1}});
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().code, "game_running");
    EXPECT_EQ(running.error().message, "Close the game before updating it");
    EXPECT_TRUE(download_control(state(), "abc")->paused);
    EXPECT_EQ(progress_texts().size(), 1u);
}

// A negative or string size does not refuse the build; it only leaves the total unknown as 0.
TEST_F(DownloadQueueTest, UnusableSizeGivesTotalZero)
{
    ASSERT_TRUE(enqueue_download(app(), "a", "A", "1", json{{"id", 1}, {"size", -5}}));
    ASSERT_TRUE(enqueue_download(app(), "b", "B", "1", json{{"id", 1}, {"size", "5"}}));
    EXPECT_EQ(entry_of("a").total, 0u);
    EXPECT_EQ(entry_of("b").total, 0u);
}

TEST_F(DownloadQueueTest, SameBuildQueuedAgainChangesNothingUnlessPaused)
{
    ASSERT_TRUE(enqueue_download(app(), "a", "A", "1", json{{"id", 1}}));
    ASSERT_TRUE(enqueue_download(app(), "b", "B", "1", json{{"id", 2}}));
    (void)worker_woken();
    test_app.events.clear();

    // The same build id with a new title and version is a no-op: no event and no wake-up.
    ASSERT_TRUE(enqueue_download(app(), "a", "Other title", "9", json{{"id", 1}}));
    EXPECT_TRUE(progress_texts().empty());
    EXPECT_FALSE(worker_woken());

    download_control(state(), "a")->paused = true;
    (void)patch_download_entry(state(), "a", [](DownloadProgress& e) {
        e.phase = "paused";
        e.downloaded = 300;
    });
    // Re-queueing a paused job resumes it in place. It keeps queue position (a before b), the 300
    // bytes already fetched and the original title "A", emits one event and wakes the worker.
    ASSERT_TRUE(enqueue_download(app(), "a", "Other title", "9", json{{"id", 1}}));
    EXPECT_EQ(queued_slugs(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(download_control(state(), "a")->paused);
    auto entry = entry_of("a");
    EXPECT_EQ(entry.phase, "queued");
    EXPECT_EQ(entry.downloaded, 300u);
    EXPECT_EQ(entry.title, "A");
    EXPECT_EQ(progress_texts().size(), 1u);
    EXPECT_TRUE(worker_woken());
}

TEST_F(DownloadQueueTest, AnotherBuildReplacesTheQueuedJobAndResetsTheEntryInPlace)
{
    ASSERT_TRUE(enqueue_download(app(), "a", "A", "1", json{{"id", 1}, {"size", 10}}));
    ASSERT_TRUE(enqueue_download(app(), "b", "B", "1", json{{"id", 2}}));
    make_partial("a", json{{"id", 1}});
    (void)patch_download_entry(state(), "a", [](DownloadProgress& e) { e.downloaded = 5; });

    // A different build id (7 instead of 1) moves the job to the back of the queue. It resets the
    // entry in its existing slot to downloaded 0 and total 20, and leaves build 1's partial file
    // on disk.
    ASSERT_TRUE(enqueue_download(app(), "a", "A", "2", json{{"id", 7}, {"size", 20}}));

    EXPECT_EQ(queued_slugs(), (std::vector<std::string>{"b", "a"}));
    std::lock_guard lock(state().downloads_mutex);
    ASSERT_EQ(state().downloads.entries.size(), 2u);
    EXPECT_EQ(state().downloads.entries[0].slug, "a");
    EXPECT_EQ(state().downloads.entries[0].downloaded, 0u);
    EXPECT_EQ(state().downloads.entries[0].total, 20u);
    EXPECT_EQ(state().downloads.queue.back().build["id"], 7);
    EXPECT_TRUE(fs::exists(partial_download_path(install_root(state()), "a", json{{"id", 1}})));
}

TEST_F(DownloadQueueTest, RunningSlugIsLeftAlone)
{
    auto control = std::make_shared<DownloadControl>();
    {
        std::lock_guard lock(state().downloads_mutex);
        state().downloads.active.emplace("a", control);
    }
    // A slug already downloading is accepted but not queued again; its control object and pending
    // state are untouched and no event is sent.
    ASSERT_TRUE(enqueue_download(app(), "a", "A", "1", json{{"id", 5}}));
    EXPECT_TRUE(queued_slugs().empty());
    EXPECT_TRUE(progress_texts().empty());
    EXPECT_EQ(download_control(state(), "a"), control);
    EXPECT_TRUE(is_download_pending(state(), "a"));
}

TEST_F(DownloadQueueTest, ErrorEntryIsReplacedAtItsPlaceAndIsNotPending)
{
    {
        std::lock_guard lock(state().downloads_mutex);
        state().downloads.entries.push_back(DownloadProgress{"a", "A", "1", "error", 3, 9, 0, "boom", false});
        state().downloads.entries.push_back(DownloadProgress{"b", "B", "1", "error", 0, 0, 0, "x", false});
    }
    // An entry in the error phase counts as neither pending nor controllable.
    EXPECT_FALSE(is_download_pending(state(), "a"));
    EXPECT_EQ(download_control(state(), "a"), nullptr);

    // The replacement takes index 0, where the failed entry for "a" stood, rather than being
    // appended after "b".
    ASSERT_TRUE(enqueue_download(app(), "a", "A", "2", json{{"id", 1}}));
    std::lock_guard lock(state().downloads_mutex);
    EXPECT_EQ(state().downloads.entries[0].slug, "a");
    EXPECT_EQ(state().downloads.entries[0].phase, "queued");
    EXPECT_FALSE(state().downloads.entries[0].error);
}

TEST_F(DownloadQueueTest, CancellingAQueuedJobDeletesItsFilesAndReportsCancelledLast)
{
    ASSERT_TRUE(enqueue_download(app(), "a", "A", "1", json{{"id", 1}, {"size", 10}}));
    ASSERT_TRUE(enqueue_download(app(), "b", "B", "1", json{{"id", 2}}));
    download_control(state(), "a")->paused = true;
    make_partial("a", json{{"id", 1}});
    test_app.events.clear();

    // The job is paused and queued, not running, so the cancel removes its files, its queue slot
    // and its entry at once. The only event it emits is "cancelled", carrying downloaded 0 and the
    // total of 10.
    cancel_download(app(), "a");

    auto part = partial_download_path(install_root(state()), "a", json{{"id", 1}});
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(partial_marker_path(part)));
    EXPECT_EQ(queued_slugs(), std::vector<std::string>{"b"});
    EXPECT_FALSE(is_download_pending(state(), "a"));
    EXPECT_EQ(progress_texts(), std::vector<std::string>{
                                    R"({"slug":"a","title":"A","version":"1","phase":"cancelled","downloaded":0,)"
                                    R"("total":10,"bps":0,"error":null,"update":false})"});
    std::lock_guard lock(state().downloads_mutex);
    ASSERT_EQ(state().downloads.entries.size(), 1u);
    EXPECT_EQ(state().downloads.entries[0].slug, "b");
}

TEST_F(DownloadQueueTest, CancellingTheRunningJobOnlyRaisesItsFlag)
{
    auto control = std::make_shared<DownloadControl>();
    {
        std::lock_guard lock(state().downloads_mutex);
        state().downloads.active.emplace("a", control);
        state().downloads.entries.push_back(DownloadProgress{"a", "A", "1", "downloading", 3, 9, 7, {}, false});
    }
    // For the running job only the cancelled flag is set; the worker is left to report. A slug
    // with no job is ignored without an event.
    cancel_download(app(), "a");
    cancel_download(app(), "nothing-here");
    EXPECT_TRUE(control->cancelled);
    EXPECT_TRUE(progress_texts().empty());
    EXPECT_EQ(entry_of("a").phase, "downloading");
}

// Names in the download folder (a trailing "/" makes a folder, "name>target" a link).
class PartialFilesTest : public DownloadQueueTest {
protected:
    // The folder every partial file and marker lives in, under the current install root.
    fs::path folder() { return install_root(state()) / ".downloads"; }

    void make(const std::vector<std::string>& names)
    {
        fs::create_directories(folder());
        for (const auto& name : names) {
            if (name.ends_with('/')) {
                fs::create_directories(folder() / name);
            } else if (auto arrow = name.find('>'); arrow != std::string::npos) {
                fs::create_symlink(name.substr(arrow + 1), folder() / name.substr(0, arrow));
            } else {
                std::ofstream(folder() / name) << "x";
            }
        }
    }

    // Sorted so comparisons do not depend on directory iteration order.
    std::vector<std::string> left()
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }
};

TEST_F(PartialFilesTest, AGamesPartialFilesGoButThoseAJobResumes)
{
    std::ofstream(dir.path() / "outside") << "kept";
    // "a" builds 1 to 4 and a link, beside other games' names and names the launcher never writes.
    make({"a-1.part", "a-1.part.json", "a-2.part", "a-2.part.json", "a-3.part.json", "a--4.part", "a-5.part>" +
          (dir.path() / "outside").string(), "a-6.part/", "a-b-1.part", "ab-1.part", "a-07.part", "a-1.partx",
          "b-1.part", "b-1.part.json"});
    ASSERT_TRUE(enqueue_download(app(), "a", "A", "1", json{{"id", 2}}));
    download_control(state(), "a")->paused = true;

    // The queued job wants build 2, so a-2.part and its marker stay. Removed are a-1, a-3's
    // marker, a--4 (id -4) and the link a-5.part, though not the file it points at. The a-6.part
    // folder, the zero-padded a-07, the suffix ".partx" and names of slugs "a-b", "ab" and "b" do
    // not match and stay.
    remove_partial_downloads(state(), "a");

    EXPECT_EQ(left(), (std::vector<std::string>{"a-07.part", "a-1.partx", "a-2.part", "a-2.part.json", "a-6.part",
                                                "a-b-1.part", "ab-1.part", "b-1.part", "b-1.part.json"}));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "outside"));
    EXPECT_EQ(queued_slugs(), std::vector<std::string>{"a"});

    // A cancel drops the job and then its files.
    cancel_download(app(), "a");
    EXPECT_FALSE(fs::exists(folder() / "a-2.part"));
    EXPECT_FALSE(fs::exists(folder() / "a-2.part.json"));
}

TEST_F(PartialFilesTest, RunningJobsFileStaysAndALinkedFolderIsNotEntered)
{
    make({"a-1.part", "a-1.part.json", "a-2.part"});
    {
        std::lock_guard lock(state().downloads_mutex);
        state().downloads.active.emplace("a", std::make_shared<DownloadControl>());
        // active_part names the file the running download writes, which protects a-1.part and its
        // marker while a-2.part goes.
        state().downloads.active_part = folder() / "a-1.part";
    }
    remove_partial_downloads(state(), "a");
    EXPECT_EQ(left(), (std::vector<std::string>{"a-1.part", "a-1.part.json"}));

    // The download folder swapped for a link: nothing behind it is removed.
    fs::rename(folder(), dir.path() / "moved");
    fs::create_directory_symlink(dir.path() / "moved", folder());
    {
        std::lock_guard lock(state().downloads_mutex);
        // With no active job a-1 would now be removable, so its survival shows the linked download
        // folder was not followed by either cleanup.
        state().downloads.active.reset();
    }
    remove_partial_downloads(state(), "a");
    remove_orphan_partial_files(install_root(state()));
    EXPECT_TRUE(fs::exists(dir.path() / "moved" / "a-1.part.json"));
}

TEST_F(PartialFilesTest, AtStartMarkersWithoutPartialsAndPartialsWithoutMarkersGo)
{
    make({"a-1.part", "a-1.part.json", "a-2.part.json", "a-3.part", "x-y--9.part.json", "a-4.part.json/",
          "notes.json", "a-07.part", "A-1.part.json"});
    // Marker without partial (a-2, x-y--9) and partial without marker (a-3) go. A folder named
    // like a marker, an unmatched name, a zero-padded id and an upper-case slug stay.
    remove_orphan_partial_files(install_root(state()));
    EXPECT_EQ(left(), (std::vector<std::string>{"A-1.part.json", "a-07.part", "a-1.part", "a-1.part.json",
                                                "a-4.part.json", "notes.json"}));
}

TEST_F(PartialFilesTest, KeptDownloadsFollowToANewInstallFolder)
{
    std::ofstream(dir.path() / "outside") << "kept";
    make({"a-1.part", "a-1.part.json", "b-1.part", "b-1.part.json", "c-1.part", "c-1.part.json", "d-1.part",
          "e-1.part.json", "f-1.part>" + (dir.path() / "outside").string(), "f-1.part.json", "notes.txt"});
    std::ofstream(folder() / "b-1.part") << "longer";
    fs::path new_root = dir.path() / "new-root";
    fs::create_directories(new_root / ".downloads");
    // The new folder already holds b, shorter, and c, longer, with their markers.
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"b-1.part", "b"}, {"b-1.part.json", "{}"}, {"c-1.part", "longer c"}, {"c-1.part.json", "{}"}})
        std::ofstream(new_root / ".downloads" / name) << text;
    {
        std::lock_guard lock(state().downloads_mutex);
        state().downloads.active.emplace("a", std::make_shared<DownloadControl>());
        state().downloads.active_part = folder() / "a-1.part";
    }

    // Outcomes per name: a is running and stays. The longer b replaces the shorter copy there,
    // marker included, which is why it reads "x". The longer c already there wins and the local c
    // is dropped. Lone halves d and e and the link f stay. moving_partials returns to 0.
    move_partial_downloads(state(), install_root(state()), new_root);

    // The running download's file stays, and so does whatever is not a partial file with its marker.
    EXPECT_EQ(left(), (std::vector<std::string>{"a-1.part", "a-1.part.json", "d-1.part", "e-1.part.json", "f-1.part",
                                                "f-1.part.json", "notes.txt"}));
    EXPECT_EQ(testing::read_file(new_root / ".downloads" / "b-1.part"), "longer");
    EXPECT_EQ(testing::read_file(new_root / ".downloads" / "b-1.part.json"), "x");
    EXPECT_EQ(testing::read_file(new_root / ".downloads" / "c-1.part"), "longer c");
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "outside"));
    EXPECT_EQ(state().downloads.moving_partials, 0);

    // Once it stops, the running one follows too; the folder then holds nothing of the launcher's.
    {
        std::lock_guard lock(state().downloads_mutex);
        state().downloads.active.reset();
        state().downloads.active_part.clear();
    }
    // The last argument names the file to move now that its download stopped, so the running job's
    // pair follows on its own.
    move_partial_downloads(state(), install_root(state()), new_root, "a-1.part");
    EXPECT_TRUE(fs::exists(new_root / ".downloads" / "a-1.part.json"));
    EXPECT_FALSE(fs::exists(folder() / "a-1.part"));
}

TEST_F(PartialFilesTest, AMoveCutShortIsSettledInTheInstallFolderAtTheNextStart)
{
    // What a kill left of one download between the folder the move took it from (the other one)
    // and the install folder in force, whichever way the move went; "torn" is a copy cut short.
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> other, here;
    };
    // The marker's size 11 matches the length of "whole bytes", the complete partial file each row
    // must end with.
    const std::string whole = "whole bytes", marker = "{\"size\":11}";
    const Row rows[] = {
        {"copy of the partial file cut short", {{"a-1.part", whole}, {"a-1.part.json", marker}}, {{"a-1.part", "who"}}},
        {"partial file moved, marker not", {{"a-1.part.json", marker}}, {{"a-1.part", whole}}},
        {"marker's copy cut short", {{"a-1.part.json", marker}}, {{"a-1.part", whole}, {"a-1.part.json", "{\"si"}}},
        {"moved back, marker not yet", {{"a-1.part", whole}}, {{"a-1.part.json", marker}}},
        {"undone, a copy cut short left", {{"a-1.part", "who"}}, {{"a-1.part", whole}, {"a-1.part.json", marker}}},
    };
    fs::path other = dir.path() / "other";
    for (const auto& row : rows) {
        fs::remove_all(other);
        fs::remove_all(folder());
        fs::create_directories(other / ".downloads");
        fs::create_directories(folder());
        for (const auto& [name, text] : row.other) std::ofstream(other / ".downloads" / name) << text;
        for (const auto& [name, text] : row.here) std::ofstream(folder() / name) << text;
        fs::create_directories(state().local_dir);
        // The record of an unfinished move, holding the source and destination folders;
        // finish_kept_download_move reads it at start.
        std::ofstream(state().local_dir / "moving-downloads.json")
            << json{{"from", other.string()}, {"to", install_root(state()).string()}}.dump();

        // Whatever half-state a row left, the install folder in force ends with the whole partial
        // and full marker. The other folder's download directory and the move record are both
        // removed.
        finish_kept_download_move(state());

        EXPECT_EQ(left(), (std::vector<std::string>{"a-1.part", "a-1.part.json"})) << row.what;
        EXPECT_EQ(testing::read_file(folder() / "a-1.part"), whole) << row.what;
        EXPECT_EQ(testing::read_file(folder() / "a-1.part.json"), marker) << row.what;
        EXPECT_FALSE(fs::exists(other / ".downloads")) << row.what;
        EXPECT_FALSE(fs::exists(state().local_dir / "moving-downloads.json")) << row.what;
    }
}

TEST_F(DownloadQueueTest, PartialDownloadNames)
{
    fs::path root = "/r";
    // Names are slug, dash, build id and ".part", so id -7 gives a double dash.
    EXPECT_EQ(partial_download_path(root, "abc", json{{"id", -7}}), "/r/.downloads/abc--7.part");
    EXPECT_EQ(partial_download_path(root, "abc", json{{"id", 42}}), "/r/.downloads/abc-42.part");
    // Any id that is not a usable integer, or a build that is not an object, falls back to id 0.
    for (const auto& build : {json{{"id", 4.5}}, json{{"id", "4"}}, json::object(), json(3),
                              json{{"id", 18446744073709551615ull}}})
        EXPECT_EQ(partial_download_path(root, "abc", build), "/r/.downloads/abc-0.part") << build;
    EXPECT_EQ(partial_marker_path("/r/.downloads/abc-42.part"), "/r/.downloads/abc-42.part.json");
}

}  // namespace
}  // namespace tolvane
