#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane {

// One field of a record file: its key and how a value is taken (false: wrong type).
struct RecordField {
    std::string_view key;
    std::function<bool(const nlohmann::json&)> take;
    bool required = false;
};

// A field taker for a JSON string member.
inline std::function<bool(const nlohmann::json&)> take_record_string(std::string& field)
{
    return [&field](const nlohmann::json& value) {
        if (!value.is_string()) return false;
        field = value.get<std::string>();
        return true;
    };
}

// Reads a record file's text strictly: an object (known keys at most once, other keys
// skipped) or an array of the values in field order (missing trailing optional fields keep
// their defaults, extra elements refused). Gives false when the file is invalid; the
// fields may then be partly taken, so callers read into a scratch record.
bool read_record_text(std::string_view text, std::span<const RecordField> fields);

}  // namespace tolvane
