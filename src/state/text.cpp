/*
 * Provides UTF-8 helpers built on decode_at: validation, repair and Unicode white-space trimming.
 * It also has slug, UTC time text, hex, ASCII lower-casing and control-byte checks.
 */
#include "state/text.h"

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <optional>

namespace tolvane {

namespace {

// Decodes one UTF-8 sequence at `at`; gives the code point and its length, or nothing when invalid.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    unsigned char lead = byte(at);
    // Bytes below 0x80 are one-byte ASCII characters.
    if (lead < 0x80) return std::pair{char32_t(lead), std::size_t{1}};
    std::size_t length = 0;
    char32_t point = 0;
    char32_t minimum = 0;
    // The lead byte's high bits give the sequence length and keep its payload bits. minimum is the
    // smallest code point that length may encode.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, point = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, point = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, point = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is invalid.
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        point = (point << 6) | (next & 0x3F);
    }
    // This refuses overlong forms, surrogates, and anything past U+10FFFF. For example, C0 80
    // decodes to 0, which is below 0x80.
    if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
    return std::pair{point, length};
}

bool is_white_space(char32_t point)
{
    return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 || point == 0x1680 ||
           (point >= 0x2000 && point <= 0x200A) || point == 0x2028 || point == 0x2029 || point == 0x202F ||
           point == 0x205F || point == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = decode_at(text, at);
        if (!decoded) return false;
        at += decoded->second;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = decode_at(text, at);
        if (decoded) {
            result.append(text.substr(at, decoded->second));
            at += decoded->second;
        } else {
            // Only one byte is skipped, so decoding resumes on the next byte. For example, E2 82
            // 41 becomes U+FFFD U+FFFD "A".
            result.append("\xEF\xBF\xBD");
            at += 1;
        }
    }
    return result;
}

std::string_view trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto decoded = decode_at(text, begin);
        // An invalid sequence stops trimming just as a non-space character does.
        if (!decoded || !is_white_space(decoded->first)) break;
        begin += decoded->second;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto decoded = decode_at(text, start);
        // If the bytes from start do not form exactly one character ending at end, trimming stops;
        // a stray continuation byte counts as such.
        if (!decoded || start + decoded->second != end || !is_white_space(decoded->first)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_valid_slug(std::string_view text)
{
    // The length is counted in bytes; upper-case letters and dots are refused.
    if (text.empty() || text.size() > 100) return false;
    for (char c : text) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

std::string utc_text_from_unix_seconds(std::int64_t seconds)
{
    // Negative inputs clamp to the epoch, giving 1970-01-01T00:00:00Z.
    if (seconds < 0) seconds = 0;
    using namespace std::chrono;
    sys_seconds instant{std::chrono::seconds(seconds)};
    auto day = floor<days>(instant);
    year_month_day date{day};
    // For example, 90061 seconds gives day 1970-01-02 and a remainder of 3661 seconds, so the text
    // is 1970-01-02T01:01:01Z.
    hh_mm_ss time{instant - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                  int(time.seconds().count()));
    return text;
}

std::string utc_now_text()
{
    auto now = std::chrono::system_clock::now();
    // floor rounds down, so a time before the epoch gives a negative count, which then clamps to
    // 0.
    auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    return utc_text_from_unix_seconds(seconds);
}

std::string to_hex_lower(std::string_view bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // The high nibble comes first, so byte 0xA7 becomes "a7".
        hex.push_back(DIGITS[byte >> 4]);
        hex.push_back(DIGITS[byte & 0x0F]);
    }
    return hex;
}

std::string ascii_lower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool has_control_bytes(std::string_view text)
{
    return std::ranges::any_of(text, [](char c) {
        auto byte = static_cast<unsigned char>(c);
        // Tab and line feed count; bytes 0x80 and above do not.
        return byte < 0x20 || byte == 0x7f;
    });
}

}  // namespace tolvane
