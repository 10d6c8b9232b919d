#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app_error.h"

namespace tolvane {

inline constexpr const char* MANIFEST_FILE = ".tolvane-files.json";

// One file or link of an installed build.
struct FileEntry {
    std::string p;                 // relative path, "/" separated
    std::uint64_t s = 0;           // size of a regular file, 0 for a link
    std::string h;                 // SHA-256 hex of a regular file, empty for a link
    std::optional<std::string> l;  // link target, present for links only

    bool operator==(const FileEntry&) const = default;
};

// The installed-files manifest ".tolvane-files.json": entries in path order.
struct Manifest {
    std::vector<FileEntry> files;

    bool operator==(const Manifest&) const = default;
};

// Size and digest of a file the installer wrote itself, keyed by its relative path text,
// so the manifest need not read the file a second time.
struct KnownDigest {
    std::uint64_t size = 0;
    std::string sha256_hex;
};
using KnownDigests = std::map<std::string, KnownDigest, std::less<>>;

// Lists every file and link under the folder (links never followed), top-level
// ".tolvane.json" and ".tolvane-files.json" left out. Files whose relative path and size
// match an entry of `known` take its digest instead of being hashed again.
Result<Manifest> build_manifest(const std::filesystem::path& staging, const KnownDigests* known = nullptr);

// The compact text of ".tolvane-files.json".
std::string manifest_json_text(const Manifest& manifest);

// The manifest of a game folder; nothing when the file is missing, unreadable or invalid.
std::optional<Manifest> read_manifest(const std::filesystem::path& game_folder);

// Parser of the manifest file's text (object or array form).
std::optional<Manifest> parse_manifest_text(std::string_view text);

// A relative path without root, drive or ".." parts, "." parts dropped; nothing otherwise.
std::optional<std::filesystem::path> safe_relative_path(std::string_view text);

// The path relative to root when root is a leading part of it, else the path itself, as
// valid UTF-8 text with "/" separators.
std::string relative_path_text(const std::filesystem::path& root, const std::filesystem::path& path);

// The path order: part by part, bytes compared, fewer parts first.
bool path_order_less(const std::filesystem::path& left, const std::filesystem::path& right);

// A stable sort in the path order.
void sort_by_path(std::vector<std::filesystem::path>& paths);

// The SHA-256 of the file's content as 64 lower-case hex digits, or the file error.
std::expected<std::string, std::error_code> file_sha256_hex(const std::filesystem::path& file);

// The "json" error: the description, and " at line L column C" when the line is known.
AppError json_app_error(std::string_view description, std::uint64_t line = 0, std::uint64_t column = 0);
AppError json_app_error(const nlohmann::json::exception& error);

}  // namespace tolvane
