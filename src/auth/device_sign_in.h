#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

// One running device sign-in attempt.
struct DevicePoll {
    std::string device_code;
    std::uint64_t interval = 3;    // seconds between token requests
    std::uint64_t expires_in = 600;  // seconds from the poll's start
    std::uint64_t generation = 0;  // the attempt counter's value this attempt owns
};

// The start answer's "interval": 0 is 1, larger than 30 is 30, anything unusable is 3.
std::uint64_t device_interval(const nlohmann::json& value);
// The start answer's "expires_in", held to 30..3600; anything unusable is 600.
std::uint64_t device_expires_in(const nlohmann::json& value);

// Asks the store for a device code, opens the verification page (not in offline mode),
// starts the poll and answers {"expires_in", "user_code", "verification_uri",
// "verification_uri_complete"}.
Result<nlohmann::ordered_json> auth_device_start(const AppHandle& app);

// Polls the token endpoint until the attempt signs in, fails, expires or is superseded;
// reports the end through "auth://device". Waits go through app.clock.
void poll_device_token(const AppHandle& app, DevicePoll poll);

}  // namespace tolvane
