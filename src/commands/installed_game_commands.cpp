#include "commands/installed_game_commands.h"

#include <exception>
#include <filesystem>

#include "installer/installed_record.h"
#include "installer/manifest.h"

namespace tolvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool file_entry_is_bad(const FileEntry& entry, const fs::path& path)
{
    std::error_code error;
    if (entry.l) return !fs::is_symlink(fs::symlink_status(path, error)) || error;
    auto size = fs::file_size(path, error);
    // The size first: a file of the wrong size is not read.
    if (error || size != entry.s) return true;
    auto digest = file_sha256_hex(path);
    return !digest || *digest != entry.h;
}

}  // namespace

json verify_files(const InstallRecord& record)
{
    auto manifest = read_manifest(record.dir);
    if (!manifest)
        return json{{"bad", json::array()},
                    {"checked", 0},
                    {"error", "No file list for this install. Reinstall to repair."},
                    {"ok", false}};
    json listed = json::array();
    std::uint64_t bad_count = 0;
    for (const auto& entry : manifest->files) {
        auto relative = safe_relative_path(entry.p);
        if (!relative) continue;
        if (!file_entry_is_bad(entry, fs::path(record.dir) / *relative)) continue;
        if (bad_count++ < VERIFY_LISTED_BAD_FILES) listed.push_back(entry.p);
    }
    return json{{"bad", std::move(listed)},
                {"bad_count", bad_count},
                {"checked", manifest->files.size()},
                {"ok", bad_count == 0}};
}

Result<json> verify_game(const AppHandle& app, std::string_view slug)
{
    auto record = installed_record(*app.state, slug);
    if (!record) return std::unexpected(std::move(record.error()));
    try {
        return run_on_blocking_pool(*app.runtime, [record = std::move(*record)] { return verify_files(record); });
    } catch (const std::exception& failure) {
        return fail("verify_failed", failure.what());
    }
}

}  // namespace tolvane
