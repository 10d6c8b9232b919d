#include "installer/install_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "state/app_state.h"
#include "state/file_io.h"
#include "state/folders.h"
#include "state/json_text.h"
#include "state/record_reader.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

std::optional<std::map<std::string, std::string>> read_installs_index(const fs::path& path)
{
    auto value = read_json_file(path);
    if (!value || !value->is_object()) return std::nullopt;
    std::map<std::string, std::string> index;
    for (const auto& [slug, folder] : value->items()) {
        if (!folder.is_string()) return std::nullopt;
        index[slug] = folder.get<std::string>();
    }
    return index;
}

std::optional<InstallRecord> parse_install_record_text(std::string_view text)
{
    InstallRecord record;
    const std::array<RecordField, 11> fields{{
        {"slug", take_record_string(record.slug)},
        {"title", take_record_string(record.title)},
        {"version", take_record_string(record.version)},
        {"build_id",
         [&record](const nlohmann::json& value) {
             auto number = json_as_i64(value);
             if (!number) return false;
             record.build_id = *number;
             return true;
         }},
        {"platform", take_record_string(record.platform)},
        {"arch", take_record_string(record.arch)},
        {"kind", take_record_string(record.kind)},
        {"exec", take_record_string(record.exec)},
        {"installed_at", take_record_string(record.installed_at)},
        {"size",
         [&record](const nlohmann::json& value) {
             auto number = json_as_u64(value);
             if (!number) return false;
             record.size = *number;
             return true;
         }},
        {"dir", take_record_string(record.dir)},
    }};
    if (!read_record_text(text, fields)) return std::nullopt;
    return record;
}

std::optional<InstallRecord> read_install_record(const fs::path& folder)
{
    std::error_code error;
    if (!fs::is_directory(folder, error)) return std::nullopt;
    auto text = read_file_bytes(folder / INSTALL_RECORD_FILE);
    if (!text) return std::nullopt;
    auto record = parse_install_record_text(*text);
    if (!record || !is_valid_slug(record->slug)) return std::nullopt;
    record->dir = to_valid_utf8(folder.string());
    return record;
}

nlohmann::ordered_json install_record_to_json(const InstallRecord& record)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["slug"] = record.slug;
    object["title"] = record.title;
    object["version"] = record.version;
    object["build_id"] = record.build_id;
    object["platform"] = record.platform;
    object["arch"] = record.arch;
    object["kind"] = record.kind;
    object["exec"] = record.exec;
    object["installed_at"] = record.installed_at;
    object["size"] = record.size;
    object["dir"] = record.dir;
    return object;
}

std::string install_record_pretty_json(const InstallRecord& record)
{
    return dump_json(install_record_to_json(record), 2);
}

std::optional<fs::path> usable_game_folder(std::string_view recorded, std::string_view slug)
{
    auto folder = normal_absolute_path(recorded);
    if (!folder || folder->filename().native() != slug) return std::nullopt;
    if (folder->parent_path() == folder->root_path()) return std::nullopt;
    return folder;
}

namespace {

// An exclusive lock on the index's lock file for as long as it lives; none when the file cannot
// be opened, as then the index cannot be written either.
class IndexFileLock {
public:
    explicit IndexFileLock(const fs::path& path)
        : descriptor_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (descriptor_ >= 0) {
            while (::flock(descriptor_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~IndexFileLock()
    {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    IndexFileLock(const IndexFileLock&) = delete;
    IndexFileLock& operator=(const IndexFileLock&) = delete;

private:
    int descriptor_;
};

}  // namespace

Result<void> save_installs_index(AppState& state, std::optional<std::string_view> changed)
{
    // Snapshot and write under one lock, so an older snapshot never lands after a newer one.
    std::lock_guard writing(state.installs_index_write_mutex);
    std::map<std::string, std::string> folders;
    {
        std::shared_lock lock(state.installed_mutex);
        folders = state.unreadable_installs;
        for (const auto& [slug, record] : state.installed) folders.insert_or_assign(slug, record.dir);
    }
    IndexFileLock other_launchers(state.local_dir / INSTALLS_INDEX_LOCK_FILE);
    // The index as it is now, another launcher's games included; an unreadable one is replaced
    // by this process's view.
    const auto& written = state.installs_index_written;
    auto merged = read_installs_index(state.local_dir / INSTALLS_INDEX_FILE).value_or(written);
    for (const auto& [slug, folder] : written) {
        if (!folders.contains(slug)) merged.erase(slug);
    }
    for (const auto& [slug, folder] : folders) {
        auto before = written.find(slug);
        if (before == written.end() || before->second != folder || slug == changed) merged[slug] = folder;
    }
    if (changed && !folders.contains(std::string(*changed))) merged.erase(std::string(*changed));
    nlohmann::ordered_json index = nlohmann::ordered_json::object();
    for (auto& [slug, folder] : merged) index[slug] = std::move(folder);
    // A failed write leaves its changes to be counted again by the next one.
    auto written_now = write_atomic(state.local_dir / INSTALLS_INDEX_FILE, dump_json(index, 2));
    if (written_now) state.installs_index_written = std::move(folders);
    return written_now;
}

void load_install_registry(AppState& state)
{
    std::map<std::string, InstallRecord> registry;
    std::map<std::string, std::string> unreadable;

    auto index = read_installs_index(state.local_dir / INSTALLS_INDEX_FILE);
    {
        // What this process changes in the index is counted from what it found there.
        std::lock_guard writing(state.installs_index_write_mutex);
        state.installs_index_written = index.value_or(std::map<std::string, std::string>{});
    }
    if (index) {
        for (const auto& [listed_slug, folder] : *index) {
            // Every decision is made on the folder the text names, never on its spelling.
            auto normal = normal_absolute_path(folder);
            auto record = normal ? read_install_record(*normal) : std::nullopt;
            if (!record || !usable_game_folder(folder, record->slug)) {
                unreadable[listed_slug] = folder;
                continue;
            }
            std::string slug = record->slug;
            registry[slug] = std::move(*record);
        }
    }

    // Adopt intact game folders under the install root that the index lost.
    std::error_code error;
    for (fs::directory_iterator entry(install_root(state), error), end; !error && entry != end;
         entry.increment(error)) {
        std::string name = entry->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        auto record = read_install_record(entry->path());
        if (!record || registry.contains(record->slug) || name != record->slug) continue;
        std::string slug = record->slug;
        registry[slug] = std::move(*record);
    }

    std::erase_if(unreadable, [&registry](const auto& entry) { return registry.contains(entry.first); });
    {
        std::unique_lock lock(state.installed_mutex);
        state.installed = std::move(registry);
        state.unreadable_installs = std::move(unreadable);
    }
    (void)save_installs_index(state);
}

}  // namespace tolvane
