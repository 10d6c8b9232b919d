#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvane {

// A date and time with its UTC offset, as an RFC 3339 text gives it.
struct ReleaseDate {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    std::uint32_t nanosecond = 0;
    int offset_seconds = 0;  // east of UTC
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; the error is the reason.
std::expected<ReleaseDate, std::string> parse_rfc3339(std::string_view text);

// "2025-03-01 9:30:00.0 +00:00:00": the hour without a leading zero, the fraction without
// trailing zeros (at least one digit), the offset as given.
std::string release_date_text(const ReleaseDate& date);

}  // namespace tolvane
