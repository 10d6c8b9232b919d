/*
 * Parses a URL following the URL standard's special schemes and host rules, producing a scheme, an
 * optional host and path segments. parse_url strips whitespace, reads the scheme and drops the
 * query and fragment. The kind of scheme decides whether an authority follows. From that
 * authority, userinfo is discarded, the host goes through parse_host, and the port is only
 * validated. Path text is split by append_path, which resolves dot segments, or, for an opaque
 * path, simply at slashes. Any failure yields nullopt.
 */
#include "deeplink/url.h"

#include <array>
#include <cstdint>

#include "state/text.h"
#include "state/url_text.h"

namespace tolvane {

namespace {

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Lowering is ASCII-only, so it does not depend on the locale the way std::tolower does.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool is_special(std::string_view scheme)
{
    // Special schemes change the parse: backslash also separates, an empty host is refused except
    // for file, and the host is read as a domain.
    static constexpr std::array<std::string_view, 6> SPECIAL{"ftp", "file", "http", "https", "ws", "wss"};
    for (auto name : SPECIAL)
        if (scheme == name) return true;
    return false;
}

// Forbidden host code points of the standard.
bool is_forbidden_host(unsigned char c)
{
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain(unsigned char c)
{
    // Domains add all C0 controls, "%" and DEL to the forbidden set. The check runs on the
    // percent-decoded text, so an escaped forbidden byte is still refused.
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool in_c0_control_set(unsigned char c)
{
    // Everything outside printable ASCII falls in this set, including DEL and every byte of a
    // multi-byte UTF-8 character.
    return c <= 0x1F || c > 0x7E;
}

bool in_path_set(unsigned char c)
{
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
           c == '`' || c == '{' || c == '}';
}

// A bracketed IPv6 address: hex pieces of at most four digits, at most one "::", an
// optional dotted IPv4 tail. Enough of the standard's IPv6 parser to accept or refuse.
bool valid_ipv6(std::string_view text)
{
    if (text.empty()) return false;
    int pieces = 0;
    bool compressed = false;
    std::size_t i = 0;
    // A leading "::" is the only way the text may open with a colon, so ":1::" is refused.
    if (text.starts_with("::")) {
        compressed = true;
        i = 2;
    } else if (text[0] == ':') {
        return false;
    }
    while (i < text.size()) {
        if (pieces == 8) return false;
        // A piece consumes its trailing ":", so a colon met here is the second of a "::". A second
        // compression, as in "1::2::3", fails.
        if (text[i] == ':') {
            if (compressed) return false;
            compressed = true;
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && is_hex(text[i]) && i - start < 4) ++i;
        if (i < text.size() && text[i] == '.') {
            // IPv4 tail: four decimal parts, each 0..255.
            if (pieces > 6) return false;
            std::string_view tail = text.substr(start);
            int parts = 0;
            std::size_t j = 0;
            while (j < tail.size()) {
                if (!is_digit(tail[j])) return false;
                int value = 0;
                std::size_t digits = 0;
                while (j < tail.size() && is_digit(tail[j])) {
                    // A multi-digit part may not start with 0, so "01" fails while "0" alone
                    // passes.
                    if (digits > 0 && value == 0) return false;
                    value = value * 10 + (tail[j] - '0');
                    if (value > 255) return false;
                    ++j;
                    ++digits;
                }
                ++parts;
                if (j < tail.size()) {
                    // There must be exactly four parts; a fifth dot, or a dot at the very end,
                    // fails.
                    if (tail[j] != '.' || parts == 4) return false;
                    ++j;
                    if (j == tail.size()) return false;
                }
            }
            if (parts != 4) return false;
            pieces += 2;
            i = text.size();
            break;
        }
        if (i == start) return false;
        ++pieces;
        if (i < text.size()) {
            if (text[i] != ':') return false;
            ++i;
            if (i == text.size()) return false;
        }
    }
    // With "::" at least one piece must be left for it to stand for, so "1::2" (two pieces)
    // passes; without it, exactly eight pieces are needed.
    return compressed ? pieces < 8 : pieces == 8;
}

std::optional<std::string> parse_host(std::string_view input, bool special)
{
    if (input.starts_with('[')) {
        // The brackets stay in the stored host, and its case is kept, so "[::1]" is stored exactly
        // as written.
        if (!input.ends_with(']') || !valid_ipv6(input.substr(1, input.size() - 2))) return std::nullopt;
        return std::string(input);
    }
    if (!special) {
        for (unsigned char c : input)
            if (is_forbidden_host(c)) return std::nullopt;
        // Non-special hosts are opaque. A forbidden byte refuses the whole host, other
        // non-printable or non-ASCII bytes are percent-encoded, and case is kept.
        return percent_encode(input, in_c0_control_set);
    }
    auto domain = percent_decode(input);
    if (domain.empty()) return std::nullopt;
    for (unsigned char c : domain)
        if (is_forbidden_domain(c)) return std::nullopt;
    // A special host is decoded, checked and lowered, so "Example.COM" becomes "example.com".
    return ascii_lower(domain);
}

bool valid_port(std::string_view text)
{
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

void append_path(std::string_view rest, bool special, std::vector<std::string>& path)
{
    std::string buffer;
    auto is_separator = [&](char c) { return c == '/' || (special && c == '\\'); };
    for (std::size_t i = 0;; ++i) {
        bool at_end = i == rest.size();
        if (at_end || is_separator(rest[i])) {
            // ".." drops the previous segment, or does nothing at the root. At the end it leaves
            // an empty segment, so "a/b/.." gives ["a",""], the same as a trailing slash would.
            if (is_double_dot_segment(buffer)) {
                if (!path.empty()) path.pop_back();
                if (at_end) path.emplace_back();
            } else if (is_single_dot_segment(buffer)) {
                // A single dot is dropped, but at the end it too leaves an empty segment: "a/."
                // gives ["a",""].
                if (at_end) path.emplace_back();
            } else {
                path.push_back(percent_encode(buffer, in_path_set));
            }
            buffer.clear();
            if (at_end) break;
        } else {
            buffer += rest[i];
        }
    }
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text)
{
    // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    ParsedUrl url;
    // A scheme must start with a letter and end at a ":", so "1abc:x" and a text with no ":" both
    // fail. The scheme is lowercased as it is read.
    if (input.empty() || !is_alpha(input[0])) return std::nullopt;
    std::size_t i = 0;
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                                input[i] == '.'))
        url.scheme += lower(input[i++]);
    if (i == input.size() || input[i] != ':') return std::nullopt;
    std::string_view rest = std::string_view(input).substr(i + 1);

    // Query and fragment are not needed and cannot make the parse fail.
    auto cut = rest.find_first_of("?#");
    if (cut != std::string_view::npos) rest = rest.substr(0, cut);

    const bool special = is_special(url.scheme);
    const bool file = url.scheme == "file";
    bool has_authority = false;
    if (special && !file) {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
        has_authority = true;
    } else if (file) {
        if (rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') && (rest[1] == '/' || rest[1] == '\\')) {
            rest.remove_prefix(2);
            has_authority = true;
        }
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        // Only special schemes end the authority at a backslash; for others it stays part of the
        // host text.
        auto end = special ? rest.find_first_of("/\\") : rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // Userinfo up to the last "@" is dropped, and "user@" with nothing after it fails.
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            authority = authority.substr(at + 1);
            if (authority.empty()) return std::nullopt;
        }
        // The port starts at the first ":" outside brackets.
        std::size_t colon = std::string_view::npos;
        bool in_brackets = false;
        for (std::size_t k = 0; k < authority.size(); ++k) {
            if (authority[k] == '[') in_brackets = true;
            if (authority[k] == ']') in_brackets = false;
            if (authority[k] == ':' && !in_brackets) {
                colon = k;
                break;
            }
        }
        std::string_view host_text = authority.substr(0, colon);
        // A port needs a host before it and must be digits up to 65535. It is validated but not
        // stored.
        if (colon != std::string_view::npos) {
            if (host_text.empty()) return std::nullopt;
            if (!valid_port(authority.substr(colon + 1))) return std::nullopt;
        }
        if (host_text.empty()) {
            if (special && !file) return std::nullopt;
            url.host = std::string();
        } else {
            auto host = parse_host(host_text, special && !file);
            if (!host) return std::nullopt;
            url.host = std::move(*host);
        }
    }

    // Only a non-special scheme with no authority and no leading "/" takes the opaque branch.
    // "tolvane:play/abc" gives path ["play","abc"] and no host, and empty pieces are kept here, so
    // "tolvane:" gives [""].
    if (!has_authority && !special && !rest.starts_with('/')) {
        // An opaque path, split at "/" for the callers.
        std::string opaque = percent_encode(rest, in_c0_control_set);
        std::size_t start = 0;
        for (;;) {
            auto slash = opaque.find('/', start);
            // When slash is npos, slash - start still takes the rest of the string, because substr
            // clamps the length.
            url.path.push_back(opaque.substr(start, slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        return url;
    }
    if (!rest.empty()) {
        rest.remove_prefix(1);  // the leading "/" or "\"
        append_path(rest, special, url.path);
    } else if (special) {
        url.path.emplace_back();
    }
    return url;
}

}  // namespace tolvane
