// Many threads queue, pause, resume, cancel, dismiss and uninstall through the commands while
// the worker runs; the downloads state must stay whole throughout and settle when they stop,
// and every game must end either registered with its whole folder or gone with it.
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "commands/download_commands.h"
#include "installer/download_queue.h"
#include "installer/download_worker.h"
#include "installer/install_registry.h"
#include "installer/installed_record.h"
#include "installer/uninstall.h"
#include "state/app_state.h"
#include "support/download_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string> SLUGS = {"a", "b", "c", "d"};
constexpr int GAME_FILES = 24;

// At most one job and one entry per slug, never a slug both queued and running, every queued
// job shown by an entry and none of them cancelled, and an error text only in phase "error".
void expect_whole(AppState& state)
{
    std::lock_guard lock(state.downloads_mutex);
    const auto& downloads = state.downloads;
    std::set<std::string> queued;
    for (const auto& job : downloads.queue) {
        EXPECT_TRUE(queued.insert(job.slug).second) << "two jobs of " << job.slug;
        EXPECT_FALSE(downloads.active && downloads.active->first == job.slug) << job.slug << " queued while running";
        EXPECT_FALSE(job.control->cancelled) << job.slug << " queued after a cancel";
        EXPECT_TRUE(std::ranges::any_of(downloads.entries, [&](const auto& e) { return e.slug == job.slug; }))
            << job.slug << " queued without an entry";
    }
    std::set<std::string> shown;
    for (const auto& entry : downloads.entries) {
        EXPECT_TRUE(shown.insert(entry.slug).second) << "two entries of " << entry.slug;
        EXPECT_EQ(entry.error.has_value(), entry.phase == "error") << entry.slug << " in phase " << entry.phase;
    }
}

// Registered with every file of its folder, or neither registered nor on disk.
void expect_installed_whole_or_gone(AppState& state, const fs::path& root, const std::string& slug)
{
    bool registered = installed_record(state, slug).has_value();
    int files = 0;
    std::error_code error;
    for (fs::directory_iterator walk(root / slug, error); !error && walk != fs::directory_iterator(); walk.increment(error))
        ++files;
    if (registered) {
        EXPECT_TRUE(read_install_record((root / slug).string())) << slug << " registered without its record file";
        EXPECT_EQ(files, GAME_FILES + 1) << slug << " registered with files missing";
    } else {
        EXPECT_EQ(files, 0) << slug << " left on disk unregistered";
    }
}

TEST(DownloadStress, ConcurrentControlsKeepTheStateWhole)
{
    testing::TempDir dir;
    testing::TestApp test_app(dir.path());
    auto& state = test_app.state();
    const auto& app = test_app.app;
    state.fixtures_dir = dir.path() / "fixtures";
    for (int id = 1; id <= 3; ++id) testing::write_text(*state.fixtures_dir / ("b" + std::to_string(id)), std::string(90, 'x'));

    DownloadWorkerSteps steps;
    // Placed file by file, so an uninstall deleting beside it would show in the folder.
    steps.install = [](DiskFeatures&, const fs::path& root, const std::string& slug, const std::string& title,
                       const std::string& version, const json& build, const fs::path&) -> Result<InstallRecord> {
        InstallRecord record{slug, title, version, *build_id_of(build), "linux", "x64", "exe", "game", "t", 90,
                             (root / slug).string()};
        fs::create_directories(root / slug);
        for (int file = 0; file < GAME_FILES; ++file) testing::write_text(root / slug / std::to_string(file), "x");
        testing::write_text(root / slug / INSTALL_RECORD_FILE, install_record_pretty_json(record));
        return record;
    };
    steps.announce_updates = [](const AppHandle&) {};
    std::jthread worker([&](std::stop_token stop) { download_worker(app, steps, stop); });

    std::atomic<bool> running{true};
    std::vector<std::jthread> hands;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        hands.emplace_back([&, seed] {
            std::mt19937 random(seed);
            while (running) {
                const auto& slug = SLUGS[random() % SLUGS.size()];
                int id = static_cast<int>(random() % 3) + 1;
                switch (random() % 9) {
                case 0:
                case 1:
                    (void)enqueue_download(app, slug, slug, "1",
                                           json{{"id", id}, {"size", 90}, {"download_url", "fixture://b" + std::to_string(id)}});
                    break;
                case 2:
                    dl_pause(app, slug);
                    break;
                case 3:
                    dl_resume(app, slug);
                    break;
                case 4:
                    dl_cancel(app, slug);
                    break;
                case 5:
                    // A cancel landing while the worker puts a paused job back.
                    dl_pause(app, slug);
                    dl_cancel(app, slug);
                    break;
                case 6:
                    if (auto uninstalled = uninstall_task(app, slug); !uninstalled) {
                        const auto& code = uninstalled.error().code;
                        EXPECT_TRUE(code == "not_installed" || code == "busy") << code << ": " << uninstalled.error().message;
                    }
                    break;
                default:
                    dl_dismiss(app, slug);
                }
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        expect_whole(state);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    running = false;
    hands.clear();

    // Everything left is resumed and must run to an end.
    for (const auto& slug : SLUGS)
        if (auto control = download_control(state, slug)) control->paused = false;
    state.download_wakeup.notify();
    bool settled = false;
    for (int i = 0; i < 2000 && !settled; ++i) {
        {
            std::lock_guard lock(state.downloads_mutex);
            settled = state.downloads.queue.empty() && !state.downloads.active;
        }
        if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(settled);
    expect_whole(state);
    for (const auto& slug : SLUGS) expect_installed_whole_or_gone(state, install_root(state), slug);
    worker.request_stop();
    state.download_wakeup.notify();
    worker.join();
}

}  // namespace
}  // namespace tolvane
