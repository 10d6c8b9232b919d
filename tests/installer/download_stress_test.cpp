// Many threads queue, pause, resume, cancel and dismiss while the worker runs; the downloads
// state must stay whole throughout and settle when they stop.
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "installer/download_queue.h"
#include "installer/download_worker.h"
#include "state/app_state.h"
#include "support/download_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string> SLUGS = {"a", "b", "c", "d"};

// At most one job and one entry per slug, never a slug both queued and running, and every
// queued job shown by an entry.
void expect_whole(AppState& state)
{
    std::lock_guard lock(state.downloads_mutex);
    const auto& downloads = state.downloads;
    std::set<std::string> queued;
    for (const auto& job : downloads.queue) {
        EXPECT_TRUE(queued.insert(job.slug).second) << "two jobs of " << job.slug;
        EXPECT_FALSE(downloads.active && downloads.active->first == job.slug) << job.slug << " queued while running";
        EXPECT_TRUE(std::ranges::any_of(downloads.entries, [&](const auto& e) { return e.slug == job.slug; }))
            << job.slug << " queued without an entry";
    }
    std::set<std::string> shown;
    for (const auto& entry : downloads.entries) EXPECT_TRUE(shown.insert(entry.slug).second) << "two entries of " << entry.slug;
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
    steps.install = [](const fs::path& root, const std::string& slug, const std::string& title, const std::string& version,
                       const json& build, const fs::path&) -> Result<InstallRecord> {
        return InstallRecord{slug, title, version, *build_id_of(build), "linux", "x64", "exe", "game", "t", 90,
                             (root / slug).string()};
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
                switch (random() % 6) {
                case 0:
                case 1:
                    (void)enqueue_download(app, slug, slug, "1",
                                           json{{"id", id}, {"size", 90}, {"download_url", "fixture://b" + std::to_string(id)}});
                    break;
                case 2:
                    if (auto control = download_control(state, slug)) control->paused = true;
                    break;
                case 3:
                    if (auto control = download_control(state, slug)) {
                        control->paused = false;
                        state.download_wakeup.notify();
                    }
                    break;
                case 4:
                    cancel_download(app, slug);
                    break;
                default:
                    (void)dismiss_download_entry(state, slug);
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
    worker.request_stop();
    state.download_wakeup.notify();
    worker.join();
}

}  // namespace
}  // namespace tolvane
