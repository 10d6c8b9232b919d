#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// The value of a hexadecimal digit, or -1.
int hex_digit_value(char c);

// Percent-encodes every byte for which in_set is true, with upper-case digits.
template <typename InSet>
std::string percent_encode(std::string_view text, InSet in_set)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (in_set(byte)) {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// Decodes every "%" followed by two hexadecimal digits; anything else stays as it is.
std::string percent_decode(std::string_view text);

// Path segments that mean "this folder" and "the parent folder", also percent-encoded.
bool is_single_dot_segment(std::string_view segment);
bool is_double_dot_segment(std::string_view segment);

}  // namespace tolvane
