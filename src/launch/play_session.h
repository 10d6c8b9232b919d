#pragma once

#include <cstdint>
#include <string>

#include "state/app_handle.h"

namespace tolvane {

// Ends a play session: the game leaves the running games, the page hears "game://running"
// false with the seconds, the seconds are reported (or queued when that fails or nobody is
// signed in), and an update deferred while the game ran starts. Never fails.
void finish_play_session(const AppHandle& app, const std::string& slug, std::uint64_t seconds);

// Whole seconds from start to now, rounded down; 0 when the clock reads earlier than the start.
std::uint64_t whole_seconds_since(const Clock& clock, std::chrono::steady_clock::time_point start);

// Notes the session's start in the running games (replacing one of the same slug) and tells the page.
void begin_play_session(const AppHandle& app, const std::string& slug, std::chrono::steady_clock::time_point start);

}  // namespace tolvane
