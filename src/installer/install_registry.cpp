#include "installer/install_registry.h"

#include <array>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "state/app_state.h"
#include "state/file_io.h"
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

void save_installs_index(AppState& state)
{
    // Snapshot and write under one lock, so an older snapshot never lands after a newer one.
    std::lock_guard writing(state.installs_index_write_mutex);
    nlohmann::ordered_json index = nlohmann::ordered_json::object();
    {
        std::shared_lock lock(state.installed_mutex);
        for (const auto& [slug, record] : state.installed) index[slug] = record.dir;
    }
    (void)write_atomic(state.local_dir / INSTALLS_INDEX_FILE, dump_json(index, 2));
}

void load_install_registry(AppState& state)
{
    std::map<std::string, InstallRecord> registry;

    auto index = read_installs_index(state.local_dir / INSTALLS_INDEX_FILE);
    if (index) {
        for (const auto& [listed_slug, folder] : *index) {
            auto record = read_install_record(fs::path(folder));
            if (!record) continue;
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
        if (!record || registry.contains(record->slug)) continue;
        std::string slug = record->slug;
        registry[slug] = std::move(*record);
    }

    {
        std::unique_lock lock(state.installed_mutex);
        state.installed = std::move(registry);
    }
    save_installs_index(state);
}

}  // namespace tolvane
