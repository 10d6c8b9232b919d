/*
 * Turns raw archive entry names into UTF-8 text and into lists of path parts that extraction may
 * use. archive_name_text keeps valid UTF-8 as it is and otherwise maps each high byte through
 * CP437_HIGH. The zip and tar rules both split a name on either slash with split_at_separators and
 * drop "." parts. The zip rule also strips a share or drive prefix, resolves ".." and checks each
 * part against Windows file-name rules, while the tar rule refuses any "..".
 */
#include "installer/archive_names.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "state/text.h"

namespace tolvane {

namespace {

// Indexed by byte - 0x80, so it covers bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> CP437_HIGH{
    0xc7,   0xfc,   0xe9,   0xe2,   0xe4,   0xe0,   0xe5,   0xe7,   0xea,   0xeb,   0xe8,   0xef,   0xee,
    0xec,   0xc4,   0xc5,   0xc9,   0xe6,   0xc6,   0xf4,   0xf6,   0xf2,   0xfb,   0xf9,   0xff,   0xd6,
    0xdc,   0xa2,   0xa3,   0xa5,   0x20a7, 0x192,  0xe1,   0xed,   0xf3,   0xfa,   0xf1,   0xd1,   0xaa,
    0xba,   0xbf,   0x2310, 0xac,   0xbd,   0xbc,   0xa1,   0xab,   0xbb,   0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514,
    0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c,
    0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x3b1,  0xdf,   0x393,  0x3c0,  0x3a3,  0x3c3,  0xb5,   0x3c4,
    0x3a6,  0x398,  0x3a9,  0x3b4,  0x221e, 0x3c6,  0x3b5,  0x2229, 0x2261, 0xb1,   0x2265, 0x2264, 0x2320,
    0x2321, 0xf7,   0x2248, 0xb0,   0x2219, 0xb7,   0x221a, 0x207f, 0xb2,   0x25a0, 0xa0};

// Writes one to three bytes, enough for the code points used here, which are all below 0x10000;
// for example 0xE9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t code)
{
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Empty parts are dropped, so "/a//b/" gives {"a", "b"}. The views point into name, so name must
// outlive them.
std::vector<std::string_view> split_at_separators(std::string_view name)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Running one past the end flushes the last part without a trailing separator.
    for (std::size_t index = 0; index <= name.size(); ++index) {
        if (index == name.size() || name[index] == '/' || name[index] == '\\') {
            if (index > start) parts.push_back(name.substr(start, index - start));
            start = index + 1;
        }
    }
    return parts;
}

// UTF-16 code units of valid UTF-8 text: four-byte sequences take two.
std::size_t utf16_length(std::string_view text)
{
    std::size_t units = 0;
    for (unsigned char byte : text) {
        // Every byte that is not a continuation byte (10xxxxxx) starts a character; a lead byte of
        // 0xF0 or more adds a second unit for the surrogate pair.
        if ((byte & 0xC0) != 0x80) ++units;
        if (byte >= 0xF0) ++units;
    }
    return units;
}

bool is_reserved_device_name(std::string_view part)
{
    // The stem ends at the first '.' or ':', so "con.txt" and "nul:x" count as reserved; only
    // ASCII letters are uppercased.
    auto stem = part.substr(0, part.find_first_of(".:"));
    std::string upper;
    for (char character : stem)
        upper.push_back(character >= 'a' && character <= 'z' ? static_cast<char>(character - 32) : character);
    static constexpr std::string_view PLAIN[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CONFIG$", "CLOCK$"};
    if (std::find(std::begin(PLAIN), std::end(PLAIN), upper) != std::end(PLAIN)) return true;
    // "COM" alone has fewer than four characters and passes; "COM10" fails below because its
    // suffix is two digits.
    if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return false;
    std::string_view digit = std::string_view(upper).substr(3);
    if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
    // Superscript one, two and three count as digits too.
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

std::string archive_name_text(std::string_view raw)
{
    if (is_valid_utf8(raw)) return std::string(raw);
    std::string text;
    // Only a hint: table entries can take three bytes each.
    text.reserve(raw.size() * 2);
    for (char character : raw) {
        auto byte = static_cast<unsigned char>(character);
        append_utf8(text, byte < 0x80 ? char32_t(byte) : char32_t(CP437_HIGH[byte - 0x80]));
    }
    return text;
}

bool starts_with_drive(std::string_view path)
{
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

bool is_valid_windows_file_name(std::string_view part)
{
    // 256 or more UTF-16 units is refused, so 255 is the longest allowed.
    if (part.empty() || utf16_length(part) >= 256) return false;
    for (char character : part) {
        auto byte = static_cast<unsigned char>(character);
        // Bytes of 0x80 and above pass, which lets multibyte UTF-8 through.
        if (byte < 32 || byte == 127) return false;
        if (std::string_view(":<>\"/\\|?*").find(character) != std::string_view::npos) return false;
    }
    // Names ending in a space or a dot are refused.
    if (part.back() == ' ' || part.back() == '.') return false;
    return !is_reserved_device_name(part);
}

std::optional<std::vector<std::string>> zip_enclosed_parts(std::string_view name)
{
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    auto parts = split_at_separators(name);
    std::size_t first = 0;
    // Tested on the raw name, because the split drops the leading separators.
    bool share = name.size() >= 2 && (name[0] == '/' || name[0] == '\\') && (name[1] == '/' || name[1] == '\\');
    if (share) {
        // For "\\srv\share\a" the parts are {srv, share, a}; first becomes 2, leaving {a}.
        first = std::min<std::size_t>(2, parts.size());  // \\server\share is the prefix
    } else if (!parts.empty() && starts_with_drive(parts[0])) {
        // "C:\x" leaves an empty first part that is skipped, while "C:x" keeps "x".
        parts[0].remove_prefix(2);
        if (parts[0].empty()) first = 1;
    }
    std::vector<std::string> kept;
    for (std::size_t index = first; index < parts.size(); ++index) {
        std::string_view part = parts[index];
        if (part == ".") continue;
        if (part == "..") {
            // ".." above the top refuses the whole name: "a/../../b" fails at its second "..".
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
            continue;
        }
        if (!is_valid_windows_file_name(part)) return std::nullopt;
        kept.emplace_back(part);
    }
    return kept;
}

std::optional<std::vector<std::string>> tar_entry_parts(std::string_view name)
{
    auto parts = split_at_separators(name);
    std::vector<std::string> kept;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        std::string_view part = parts[index];
        // Only an exact two-character drive part such as "C:" is dropped, and only as the first
        // part; "C:x" is kept whole.
        if (index == 0 && part.size() == 2 && starts_with_drive(part)) continue;
        if (part == ".") continue;
        // Unlike the zip rule, any ".." is refused, even inside the name as in "a/../b".
        if (part == "..") return std::nullopt;
        kept.emplace_back(part);
    }
    return kept;
}

}  // namespace tolvane
