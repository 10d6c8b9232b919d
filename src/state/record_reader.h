#pragma once

#include <functional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane {

// One field of a record file: its key and how a value is taken (false: wrong type).
struct RecordField {
    std::string_view key;
    std::function<bool(const nlohmann::json&)> take;
    bool required = false;
};

// Reads a record file's text strictly: an object (known keys at most once, other keys
// skipped) or an array of the values in field order (missing trailing optional fields keep
// their defaults, extra elements refused). Gives false when the file is invalid; the
// fields may then be partly taken, so callers read into a scratch record.
bool read_record_text(std::string_view text, std::span<const RecordField> fields);

}  // namespace tolvane
