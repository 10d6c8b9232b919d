/*
 * Parses an RFC 3339 timestamp into a ReleaseDate and formats one back for display. A small Reader
 * consumes a string_view from the front. parse_rfc3339 reads each part in order through it, checks
 * each number's range as soon as it is read, and stops at the first problem with a worded reason.
 * release_date_text prints the fields in a fixed display form rather than RFC 3339.
 */
#include "updates/release_date.h"

#include <cstdio>
#include <optional>

namespace tolvane {

namespace {

// A cursor over the text; a failed read leaves the text unconsumed.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::optional<int> digits(std::size_t count)
    {
        // Nothing is consumed unless all count characters are digits. Callers ask for 2 or 4
        // digits, well within an int.
        if (text_.size() < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text_[i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        text_.remove_prefix(count);
        return value;
    }

    bool literal(char expected)
    {
        if (text_.empty() || text_.front() != expected) return false;
        text_.remove_prefix(1);
        return true;
    }

    std::optional<char> next()
    {
        if (text_.empty()) return std::nullopt;
        char c = text_.front();
        text_.remove_prefix(1);
        return c;
    }

    std::optional<char> peek() const { return text_.empty() ? std::nullopt : std::optional<char>(text_.front()); }
    bool done() const { return text_.empty(); }

private:
    std::string_view text_;
};

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool is_leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month)
{
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12, which the parser checks before calling, since it indexes DAYS
    // directly.
    return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

std::unexpected<std::string> reason(std::string text)
{
    return std::unexpected(std::move(text));
}

}  // namespace

std::expected<ReleaseDate, std::string> parse_rfc3339(std::string_view text)
{
    Reader reader(text);
    ReleaseDate date;
    // On failure out is left unchanged, and the reason names the field and its width, such as "the
    // month must be 2 digits".
    auto field = [&](int& out, std::size_t width, std::string_view name) -> std::optional<std::string> {
        auto value = reader.digits(width);
        if (!value) return "the " + std::string(name) + " must be " + std::to_string(width) + " digits";
        out = *value;
        return std::nullopt;
    };
    auto separator = [&](char expected, std::string_view after) -> std::optional<std::string> {
        if (reader.literal(expected)) return std::nullopt;
        return "expected \"" + std::string(1, expected) + "\" after the " + std::string(after);
    };

    if (auto fault = field(date.year, 4, "year")) return reason(*fault);
    if (auto fault = separator('-', "year")) return reason(*fault);
    if (auto fault = field(date.month, 2, "month")) return reason(*fault);
    // The month is range-checked before the day so days_in_month gets a valid month.
    if (date.month < 1 || date.month > 12) return reason("the month is out of range");
    if (auto fault = separator('-', "month")) return reason(*fault);
    if (auto fault = field(date.day, 2, "day")) return reason(*fault);
    // The day limit follows the year: day 29 of month 2 passes only when is_leap_year holds.
    if (date.day < 1 || date.day > days_in_month(date.year, date.month)) return reason("the day is out of range");
    auto time_separator = reader.next();
    // Upper- or lower-case "T" or a space may separate date and time.
    if (!time_separator || (*time_separator != 'T' && *time_separator != 't' && *time_separator != ' '))
        return reason("expected \"T\" between the date and the time");
    if (auto fault = field(date.hour, 2, "hour")) return reason(*fault);
    if (date.hour > 23) return reason("the hour is out of range");
    if (auto fault = separator(':', "hour")) return reason(*fault);
    if (auto fault = field(date.minute, 2, "minute")) return reason(*fault);
    if (date.minute > 59) return reason("the minute is out of range");
    if (auto fault = separator(':', "minute")) return reason(*fault);
    if (auto fault = field(date.second, 2, "second")) return reason(*fault);
    // A second of 60 is rejected.
    if (date.second > 59) return reason("the second is out of range");

    // The fraction is scaled to nanoseconds. Digits after the ninth are read but dropped, and
    // fewer digits are padded with zeros, so ".5" gives 5 × 10^8 = 500000000.
    if (reader.literal('.')) {
        int digits = 0;
        std::uint32_t nanosecond = 0;
        // peek yields an empty optional at the end of the text, which ends the loop.
        while (auto c = reader.peek()) {
            if (*c < '0' || *c > '9') break;
            reader.next();
            if (digits < 9) nanosecond = nanosecond * 10 + static_cast<std::uint32_t>(*c - '0');
            ++digits;
        }
        if (digits == 0) return reason("expected digits after the decimal point");
        for (int i = digits; i < 9; ++i) nanosecond *= 10;
        date.nanosecond = nanosecond;
    }

    auto zone = reader.next();
    if (!zone) return reason("the UTC offset is missing");
    if (*zone == 'Z' || *zone == 'z') {
        date.offset_seconds = 0;
    } else if (*zone == '+' || *zone == '-') {
        int hours = 0, minutes = 0;
        if (auto fault = field(hours, 2, "offset hour")) return reason(*fault);
        if (auto fault = separator(':', "offset hour")) return reason(*fault);
        if (auto fault = field(minutes, 2, "offset minute")) return reason(*fault);
        if (hours > 23 || minutes > 59) return reason("the UTC offset is out of range");
        // Example: "-05:30" gives -(5 × 3600 + 30 × 60) = -19800.
        date.offset_seconds = (hours * 3600 + minutes * 60) * (*zone == '-' ? -1 : 1);
    } else {
        return reason("the UTC offset is missing");
    }
    // Anything after the offset fails the whole text.
    if (!reader.done()) return reason("unexpected text after the UTC offset");
    return date;
}

// The fraction is printed as nine digits, then stripped of trailing zeros down to one, so
// 500000000 prints "5" and 0 prints "0". The offset prints as hours, minutes and seconds: -19800
// becomes "-05:30:00".
std::string release_date_text(const ReleaseDate& date)
{
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%09u", static_cast<unsigned>(date.nanosecond));
    std::string fraction_text = fraction;
    while (fraction_text.size() > 1 && fraction_text.back() == '0') fraction_text.pop_back();

    int offset = date.offset_seconds < 0 ? -date.offset_seconds : date.offset_seconds;
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:%02d", date.year, date.month, date.day,
                  date.hour, date.minute, date.second, fraction_text.c_str(), date.offset_seconds < 0 ? '-' : '+',
                  offset / 3600, offset / 60 % 60, offset % 60);
    return text;
}

}  // namespace tolvane
