#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/clock.h"
#include "shell/services.h"
#include "state/app_handle.h"

namespace tolvane::testing {

// A fresh temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

struct RecordedEvent {
    std::string name;
    nlohmann::json payload;
    std::string payload_text;
};

// Records every event; waits for one by name.
class RecordingEventSink final : public EventSink {
public:
    void emit(std::string_view event, std::string payload_json) override;
    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(std::string_view name) const;
    // Waits until at least count events of that name arrived; gives whether they did.
    bool wait_for(std::string_view name, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable condition_;
    std::vector<RecordedEvent> events_;
};

// Runs posted work at once on the posting thread.
struct InlineMainThread final : MainThread {
    void post(std::function<void()> work) override { work(); }
};

// A clock that only moves when slept on or advanced; sleeping returns at once.
class ManualClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override;
    void sleep_for(std::chrono::milliseconds duration) override;
    void advance(std::chrono::milliseconds duration);
    std::vector<std::chrono::milliseconds> sleeps() const;

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
    std::vector<std::chrono::milliseconds> sleeps_;
};

// Records opened links and folders.
class RecordingOpener final : public Opener {
public:
    Result<void> open_url(const std::string& url) override;
    Result<void> open_folder(const std::filesystem::path& folder) override;
    std::vector<std::string> opened() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

// An application handle over a temporary folder with fakes for every service.
// The state's folders are root/config, root/cache, root/local and root/local/games.
struct TestApp {
    explicit TestApp(const std::filesystem::path& root);
    ~TestApp();

    RecordingEventSink events;
    InlineMainThread main_thread;
    ManualClock clock;
    RecordingOpener opener;
    std::unique_ptr<Runtime> runtime;
    AppHandle app;

    AppState& state() const { return *app.state; }
};

}  // namespace tolvane::testing
