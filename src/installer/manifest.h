#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <sys/stat.h>

#include "state/app_error.h"

namespace tolvane {

inline constexpr const char* MANIFEST_FILE = ".tolvane-files.json";
// Beside the manifest while a build is placed file by file: the paths of every build whose
// placement began there and did not finish, in the manifest's form. The next placement counts
// them as the launcher's own; a finished one removes the file.
inline constexpr const char* PLACING_FILE = ".tolvane-placing.json";

// Whether the relative path names one of the files the launcher keeps at the top of a game
// folder (record, manifest, placing list); never a file of the build.
bool is_game_folder_own_file(std::string_view relative);

// Whether the folder holds nothing but the launcher's own files of a game folder, or nothing at
// all: what an uninstall cut after the game's record went leaves. Never through a link.
bool holds_nothing_but_game_folder_own_files(const std::filesystem::path& folder);

// Largest file list that is read. The reader streams it, so its size costs time, not memory:
// a million entries of the longest paths the installer lets through fit.
inline constexpr std::uint64_t MAX_MANIFEST_FILE_BYTES = 8ull * 1024 * 1024 * 1024;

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

// Digests known without reading the files, asked by relative path ("/" separated, the names'
// own bytes) in path order.
class KnownDigestSource {
public:
    virtual ~KnownDigestSource() = default;
    // The digest held for the path, when one is.
    virtual std::optional<KnownDigest> find(std::string_view relative) = 0;
};

// Lists every file and link under the folder (links never followed), top-level
// ".tolvane.json" and ".tolvane-files.json" left out. Files whose relative path and size
// match an entry of `known`, or that carry an attached digest of their size, take that digest
// instead of being hashed again. A folder or entry that cannot be read fails the list.
Result<Manifest> build_manifest(const std::filesystem::path& staging, const KnownDigests* known = nullptr);

// What write_manifest_file listed.
struct ManifestSummary {
    std::uint64_t entries = 0;
    std::uint64_t files = 0;  // regular files, links left out
    std::uint64_t bytes = 0;  // the sizes of all files
};

// Writes ".tolvane-files.json" of the folder's build into the folder, entry by entry as the
// folder is walked in path order, holding one folder's names at a time. Whatever the build
// had at that name goes first (it is never listed). The bytes are those of manifest_json_text.
Result<ManifestSummary> write_manifest_file(const std::filesystem::path& staging, const KnownDigests* known = nullptr);
Result<ManifestSummary> write_manifest_file(const std::filesystem::path& staging, KnownDigestSource& known);

// The compact text of ".tolvane-files.json".
std::string manifest_json_text(const Manifest& manifest);

// The listed paths of a game folder's manifest, asked in path order: reads the list as the
// questions go, so a list of any length costs fixed memory. A list not written in the exact
// compact form or not in path order (edited by hand) is read whole and sorted instead.
// Entries whose path safe_relative_path refuses are never listed.
class ListedPaths {
public:
    // Nothing when the manifest (or the named list) is missing, unreadable or invalid. An empty
    // placing list is an uninstall's mark, and lists nothing.
    static std::optional<ListedPaths> open(const std::filesystem::path& folder, const char* list_file = MANIFEST_FILE);
    // The paths either list names, each once.
    static ListedPaths either(ListedPaths first, ListedPaths second);
    // An empty list.
    ListedPaths();
    ~ListedPaths();
    ListedPaths(ListedPaths&&) noexcept;
    ListedPaths& operator=(ListedPaths&&) noexcept;

    // Whether the relative path ("/" separated, already safe) is listed. The paths asked of
    // one ListedPaths must come in path order.
    bool contains(std::string_view relative);
    // The next listed path ("/" separated), in path order; nothing after the last. A path the
    // list names twice comes twice.
    std::optional<std::string> next_path();

private:
    struct Source;
    std::unique_ptr<Source> source_;
    std::unique_ptr<Source> also_;  // the second list of `either`
};

// Writes the paths to `file` in the manifest's compact form ("p" and "s" 0 only), as they are
// read, and flushes it to disk. Whatever was at that name goes first.
Result<void> write_listed_paths_file(const std::filesystem::path& file, ListedPaths paths);

// The order key of a safe relative path text: its byte order is the path order.
std::string path_order_key(std::string_view relative);

// One entry met by walk_in_path_order: its path relative to the walked folder ("/" separated,
// the names' own bytes), its metadata (links not followed), and its folder's descriptor and name.
struct WalkedEntry {
    std::string_view relative;
    const struct stat& info;
    int folder;
    const char* name;
    std::size_t folder_entries = 0;  // for a folder: how many entries it holds
};
enum class WalkStep { Continue, Stop };
using WalkVisitor = std::function<WalkStep(const WalkedEntry&)>;

// Visits every entry under the folder in path order (a folder before its content), by
// descriptor so depth never matters (a fixed number of them open at once), links never followed. A folder or entry that cannot be
// read is an "io" error.
Result<void> walk_in_path_order(const std::filesystem::path& folder, const WalkVisitor& visit);

// The manifest of a game folder; nothing when the file is missing, unreadable or invalid.
std::optional<Manifest> read_manifest(const std::filesystem::path& game_folder);

// Hands each entry of the game folder's manifest to `visit` as it is read, in file order,
// holding one entry at a time. False when the file is missing, unreadable or invalid; the
// entries before the fault have then been handed on already, so callers act only on true.
using ManifestEntryVisitor = std::function<void(FileEntry&&)>;
bool read_manifest_entries(const std::filesystem::path& game_folder, const ManifestEntryVisitor& visit);

// Parser of the manifest file's text (object or array form).
std::optional<Manifest> parse_manifest_text(std::string_view text);

// A relative path without a root or ".." parts, "." parts dropped; nothing otherwise (also
// for an empty one). Backslashes count as separators; every other character is a name's own.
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

// Hashes file after file through one 1 MiB buffer and one digest context: a game of many
// small files costs no allocation per file.
class FileHasher {
public:
    FileHasher();
    std::expected<std::string, std::error_code> sha256_hex(const std::filesystem::path& file);
    std::expected<std::string, std::error_code> sha256_hex_of(int descriptor);

private:
    std::vector<unsigned char> buffer_;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

// The "json" error: the description, and " at line L column C" when the line is known.
AppError json_app_error(std::string_view description, std::uint64_t line = 0, std::uint64_t column = 0);
AppError json_app_error(const nlohmann::json::exception& error);

}  // namespace tolvane
