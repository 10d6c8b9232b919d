/*
 * Percent-decodes text and recognizes "." and ".." path segments, including their percent-encoded
 * forms matched in any letter case.
 */
#include "state/url_text.h"

#include "state/text.h"

namespace tolvane {

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
            hex_digit_value(text[i + 2]) >= 0) {
            // Two hex digits form one byte, so "%2F" becomes "/". A "%" without two hex digits
            // after it is copied as is.
            out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_single_dot_segment(std::string_view segment)
{
    // The lower-casing makes "%2E" match as well.
    return segment == "." || ascii_lower(segment) == "%2e";
}

bool is_double_dot_segment(std::string_view segment)
{
    auto lower = ascii_lower(segment);
    // Mixed forms such as ".%2E" count as "..".
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace tolvane
