#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane {

// Outside JSON nested deeper than this is refused.
inline constexpr int MAX_JSON_DEPTH = 128;

// Largest state record file (settings, sign-in, installs index, install records, play-time
// queue) that is read; a larger one reads as unreadable.
inline constexpr std::uint64_t MAX_RECORD_FILE_BYTES = 4 * 1024 * 1024;
// Largest store answer, decoded, that is taken from the network or the answer cache.
inline constexpr std::uint64_t MAX_STORE_ANSWER_BYTES = 64 * 1024 * 1024;

// Whether a whole-file read goes through a symbolic link at the path itself.
enum class FileLinks { Follow, Refuse };

// A parsed document that also keeps the top-level object's members in file order,
// duplicates included, for the record readers that must refuse repeated keys.
struct JsonDocument {
    nlohmann::json value;
    std::vector<std::pair<std::string, nlohmann::json>> top_members;
};

// The one strict reader for outside data: exactly one JSON value with only space, tab,
// line feed and carriage return around it; no byte-order mark, no trailing text,
// nesting at most MAX_JSON_DEPTH. Never throws; the error is a description of the fault.
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);
std::expected<JsonDocument, std::string> parse_json_document(std::string_view text);

// Compact (indent < 0) or pretty JSON text; invalid UTF-8 in strings is replaced, never thrown.
std::string dump_json(const nlohmann::json& value, int indent = -1);
std::string dump_json(const nlohmann::ordered_json& value, int indent = -1);

// The whole file parsed as one JSON value, or nothing (missing, unreadable, not a regular
// file, larger than max_bytes, not UTF-8, not JSON).
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path,
                                             std::uint64_t max_bytes = MAX_RECORD_FILE_BYTES);

// The whole file's bytes, or nothing when it cannot be read, is no regular file (a FIFO or
// device never blocks the read) or holds more than max_bytes.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path,
                                           std::uint64_t max_bytes = MAX_RECORD_FILE_BYTES,
                                           FileLinks links = FileLinks::Follow);

// Integer checks: nlohmann treats 42.0 as a number too, so these look at the stored kind.
std::optional<std::int64_t> json_as_i64(const nlohmann::json& value);
std::optional<std::uint64_t> json_as_u64(const nlohmann::json& value);
std::optional<std::uint32_t> json_as_u32(const nlohmann::json& value);

// A member of an object when the value is an object holding it, else nullptr.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key);

// A string member's text, or nothing when absent or not a string.
std::optional<std::string> json_string_member(const nlohmann::json& value, std::string_view key);

}  // namespace tolvane
