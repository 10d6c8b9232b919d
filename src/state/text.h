#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

bool is_valid_utf8(std::string_view text);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Removes leading and trailing Unicode White_Space characters (not isspace).
std::string_view trim_white_space(std::string_view text);

// 1 to 100 bytes, each a-z, 0-9, "_" or "-".
bool is_valid_slug(std::string_view text);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ", whole seconds.
std::string utc_now_text();

// The same text for a count of seconds since 1970 (negative counts as 0).
std::string utc_text_from_unix_seconds(std::int64_t seconds);

// Lower-case hexadecimal of bytes.
std::string to_hex_lower(std::string_view bytes);

// Whether the text holds a C0 control byte (line breaks and tabs included) or DEL.
bool has_control_bytes(std::string_view text);

// ASCII lower-casing only.
std::string ascii_lower(std::string_view text);

}  // namespace tolvane
