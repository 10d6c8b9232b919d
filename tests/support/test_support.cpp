/*
 * Implements the test fakes: a randomly named temporary folder, an event sink that records events
 * and lets a test wait for them, a clock moved only by hand, and an opener that records what it
 * was asked to open. Each recording fake guards its list with its own mutex and hands out copies,
 * so code on other threads can keep writing while a test reads.
 */
#include "support/test_support.h"

#include <cstdlib>
#include <random>

#include "state/json_text.h"

namespace tolvane::testing {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    std::random_device random;
    auto base = fs::temp_directory_path() / "tolvane-test";
    fs::create_directories(base);
    for (;;) {
        // Draws random names until create_directory makes a new folder; a name that is already
        // taken gives false, and another number is tried.
        auto candidate = base / std::to_string(random());
        std::error_code error;
        if (fs::create_directory(candidate, error)) {
            path_ = candidate;
            break;
        }
    }
}

TempDir::~TempDir()
{
    std::error_code error;
    // Owner permissions are added first, so a folder a test made read-only can still be emptied.
    // Errors go into the error code, so the destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(path_, error);
}

void RecordingEventSink::emit(std::string_view event, std::string payload_json)
{
    // With no callback and exceptions turned off, invalid JSON parses to a discarded value instead
    // of throwing, so the event is still recorded with its raw text.
    RecordedEvent recorded{std::string(event), nlohmann::json::parse(payload_json, nullptr, false), payload_json};
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(recorded));
    }
    // Notified after the lock is released, so woken waiters do not block on the mutex at once.
    condition_.notify_all();
}

std::vector<RecordedEvent> RecordingEventSink::events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordedEvent> RecordingEventSink::events_named(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> named;
    for (const auto& event : events_)
        if (event.name == name) named.push_back(event);
    return named;
}

bool RecordingEventSink::wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // Counts the named events afresh on each wake-up; events of other names also wake the waiter,
    // but only the count of this name ends the wait.
    return condition_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& event : events_)
            if (event.name == name) ++seen;
        return seen >= count;
    });
}

void RecordingEventSink::clear()
{
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::chrono::steady_clock::time_point ManualClock::now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::sleep_for(std::chrono::milliseconds duration)
{
    std::lock_guard lock(mutex_);
    // Sleeping moves the time forward and also records the duration; advance moves the time
    // without adding a record.
    now_ += duration;
    sleeps_.push_back(duration);
}

void ManualClock::advance(std::chrono::milliseconds duration)
{
    std::lock_guard lock(mutex_);
    now_ += duration;
}

std::vector<std::chrono::milliseconds> ManualClock::sleeps() const
{
    std::lock_guard lock(mutex_);
    return sleeps_;
}

Result<void> RecordingOpener::open_url(const std::string& url)
{
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return {};
}

Result<void> RecordingOpener::open_folder(const fs::path& folder)
{
    std::lock_guard lock(mutex_);
    opened_.push_back(folder.string());
    return {};
}

std::vector<std::string> RecordingOpener::opened() const
{
    std::lock_guard lock(mutex_);
    return opened_;
}

}  // namespace tolvane::testing
