#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane {

struct AppState;

// The file of a cached store answer: cache_dir/json/<key>.json when the key is 1 to 80
// letters, digits, "_" or "-", else "k-" and the first 24 hex digits of its SHA-256.
std::filesystem::path cache_path(const AppState& state, std::string_view key);

// The folder of the cached answers.
std::filesystem::path response_cache_folder(const AppState& state);

// The cached answer of the key, up to the size of the largest store answer; nothing when the
// entry is missing, unreadable or not one JSON value.
std::optional<nlohmann::json> cache_read(const AppState& state, std::string_view key);

// Stores the value compactly under the key; a failed write is dropped.
void cache_put(const AppState& state, std::string_view key, const nlohmann::json& value);

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tolvane
