#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

// Seconds of play not yet reported to the store, per game slug.
using PendingPlaytime = std::map<std::string, std::uint64_t, std::less<>>;

// "pending-playtime.json" in the local data folder.
std::filesystem::path pending_playtime_path(const AppState& state);

// The queue file, or nothing when it is missing, not UTF-8, not one JSON object, or holds
// any value that is not a whole number from 0 to 2^64-1. A repeated name keeps its last value.
std::optional<PendingPlaytime> read_pending_playtime(const std::filesystem::path& path);

// Sets (does not add) the slug's seconds.
void pending_playtime_set(PendingPlaytime& queue, std::string_view slug, std::uint64_t seconds);

// The queue as one compact JSON object.
std::string pending_playtime_json(const PendingPlaytime& queue);

// Adds a session's seconds to the slug's queued entry (an unreadable queue starts afresh).
// Every read-change-write of the file takes AppState::pending_playtime_mutex.
Result<void> add_pending_playtime(AppState& state, std::string_view slug, std::uint64_t seconds);

// Reports every queued entry once while signed in, then takes the reported seconds out of
// the file (seconds added meanwhile stay) and sends "library://changed". Flushes run one at
// a time; the file lock is never held across a request.
void flush_pending_playtime(const AppHandle& app);

}  // namespace tolvane
