/*
 * Keeps the registry of installed games: an index file mapping slugs to game folders, a record
 * file inside each game folder, and a file noting which disk holds each game and install folder.
 * load_install_registry reads the index and each listed folder's record, looks for games whose
 * disk is now mounted elsewhere, and adopts intact folders under the install root. It then swaps
 * the result into AppState, refreshes the disk records and rewrites the index. save_installs_index
 * merges this process's changes into the index on disk against what it last wrote, so entries from
 * other launchers sharing the home survive. Writes to the index and the disk records take the
 * process's write mutex first, then an exclusive flock on the lock file.
 */
#include "installer/install_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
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
    // A missing or unparsable file, a non-object, or any non-string value gives nothing, so
    // callers can tell an unreadable index from an empty one ("{}" gives an empty map).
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
    // Each name pairs with a setter that returns false when the value has the wrong type; the two
    // numbers go through json_as_i64 and json_as_u64 instead of the string setter.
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
    // Any failure reported by read_record_text gives nothing; dir stays as the text has it.
    if (!read_record_text(text, fields)) return std::nullopt;
    return record;
}

std::optional<InstallRecord> read_install_record(const fs::path& folder)
{
    std::error_code error;
    // The error_code overload means a folder that can't be examined counts as absent instead of
    // throwing.
    if (!fs::is_directory(folder, error)) return std::nullopt;
    auto text = read_file_bytes(folder / INSTALL_RECORD_FILE);
    if (!text) return std::nullopt;
    auto record = parse_install_record_text(*text);
    if (!record || !is_valid_slug(record->slug)) return std::nullopt;
    // dir is taken from where the record was found, not from the file, so a moved folder reports
    // its current place.
    record->dir = to_valid_utf8(folder.string());
    return record;
}

nlohmann::ordered_json install_record_to_json(const InstallRecord& record)
{
    // ordered_json keeps insertion order, so the fields come out in the order they are set below.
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
    // Example: "/g/moss/." with slug "moss" normalises to "/g/moss" and passes; a folder named
    // "moss2" is refused for slug "moss".
    if (!folder || folder->filename().native() != slug) return std::nullopt;
    // "/moss" is refused because its parent "/" is the root path.
    if (folder->parent_path() == folder->root_path()) return std::nullopt;
    return folder;
}

namespace {

// An exclusive lock on the index's lock file for as long as it lives; none when the file cannot
// be opened, as then the index cannot be written either.
class IndexFileLock {
public:
    // O_NOFOLLOW refuses a lock file that is a symlink; O_CREAT with 0600 makes the file on first
    // use.
    explicit IndexFileLock(const fs::path& path)
        : descriptor_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (descriptor_ >= 0) {
            // The lock is retried only when a signal interrupts the wait.
            while (::flock(descriptor_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~IndexFileLock()
    {
        // Closing the descriptor releases the flock.
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    // Copying is deleted so the descriptor is closed exactly once.
    IndexFileLock(const IndexFileLock&) = delete;
    IndexFileLock& operator=(const IndexFileLock&) = delete;

private:
    int descriptor_;
};

DiskRecords read_disk_records_file(const fs::path& path)
{
    auto value = read_json_file(path);
    // A missing or invalid file reads as empty records.
    return value ? parse_disk_records(*value) : DiskRecords{};
}

// Rewrites the disk records when the change alters them; the caller holds the index's locks.
void change_disk_records_locked(const AppState& state, const std::function<void(DiskRecords&)>& change)
{
    fs::path path = state.local_dir / GAME_DISKS_FILE;
    DiskRecords records = read_disk_records_file(path);
    auto before = disk_records_to_json(records);
    change(records);
    auto after = disk_records_to_json(records);
    // Comparing the JSON before and after skips the write when the change altered nothing; a
    // failed write is dropped.
    if (after != before) (void)write_atomic(path, dump_json(after, 2));
}

void change_disk_records(AppState& state, const std::function<void(DiskRecords&)>& change)
{
    // Same lock order as save_installs_index: the process mutex, then the file lock.
    std::lock_guard writing(state.installs_index_write_mutex);
    IndexFileLock other_launchers(state.local_dir / INSTALLS_INDEX_LOCK_FILE);
    change_disk_records_locked(state, change);
}

bool same_folder_text(std::string_view one, std::string_view other)
{
    auto first = normal_absolute_path(one);
    // False when the first text can't be normalised, even if the second can't be either.
    return first && first == normal_absolute_path(other);
}

// The disk of the folder a game folder lies in, keyed by that folder as the game's record spells it.
void note_install_folder_disk(std::map<std::string, DiskIdentity>& folders, const std::string& game_dir,
                              const std::vector<MountEntry>& table)
{
    auto folder = normal_absolute_path(game_dir);
    if (!folder) return;
    // Nothing is noted when no mount entry holds the parent folder.
    if (auto disk = disk_holding(folder->parent_path(), table)) folders[folder->parent_path().string()] = *disk;
}

void record_disks(AppState& state, const std::map<std::string, GameDisks>& games,
                  const std::map<std::string, DiskIdentity>& folders)
{
    // Skips taking both locks when there is nothing to record.
    if (games.empty() && folders.empty()) return;
    change_disk_records(state, [&](DiskRecords& records) {
        // Entries are replaced per key; games and folders not in these maps keep what was
        // recorded.
        for (const auto& [slug, game] : games) records.games.insert_or_assign(slug, game);
        for (const auto& [folder, disk] : folders) records.install_folders.insert_or_assign(folder, disk);
    });
}

// At start: the disks of each registered game whose folder is there, with its links found where
// they are now (a data/ moved to another disk after the install included); a link that leads
// nowhere keeps the disk recorded for it.
void refresh_game_disks(AppState& state)
{
    std::vector<InstallRecord> registered;
    {
        std::shared_lock lock(state.installed_mutex);
        // Records are copied under a shared lock so mount reading and disk probing run without
        // holding it.
        for (const auto& [slug, record] : state.installed) registered.push_back(record);
    }
    auto table = read_mount_table();
    if (registered.empty() || table.empty()) return;
    DiskRecords known = read_disk_records(state);
    std::map<std::string, GameDisks> games;
    std::map<std::string, DiskIdentity> folders;
    for (const auto& record : registered) {
        auto before = known.games.find(record.slug);
        // Earlier links are reused only when the recorded folder is the game's current folder;
        // otherwise the links are looked up from none.
        bool recorded = before != known.games.end() && same_folder_text(before->second.dir, record.dir);
        auto game = disks_of_game(record.dir, record.title, recorded ? before->second.links : std::vector<LinkedPart>{},
                                  table);
        // A game whose disks can't be found keeps whatever entry it already had, since
        // record_disks only inserts.
        if (!game) continue;
        games[record.slug] = std::move(*game);
        note_install_folder_disk(folders, record.dir, table);
    }
    record_disks(state, games, folders);
}

// A game whose folder can't be read where it was recorded, while its own disk is mounted at
// another folder now (the desktop names a second stick of one label "STICK1"): found there.
std::optional<InstallRecord> game_on_its_disk_elsewhere(const DiskRecords& known, const std::string& slug,
                                                        const std::string& folder, const std::vector<MountEntry>& table)
{
    auto recorded = known.games.find(slug);
    // Only a disk entry recorded for the same folder the index lists is trusted to point
    // elsewhere.
    if (recorded == known.games.end() || !same_folder_text(recorded->second.dir, folder)) return std::nullopt;
    auto moved = game_folder_on_its_disk_elsewhere(recorded->second, table);
    if (!moved || !usable_game_folder(moved->string(), slug)) return std::nullopt;
    auto record = read_install_record(*moved);
    // The folder found on the moved disk must hold a record of this very slug.
    if (!record || record->slug != slug) return std::nullopt;
    return record;
}

}  // namespace

DiskRecords read_disk_records(const AppState& state)
{
    return read_disk_records_file(state.local_dir / GAME_DISKS_FILE);
}

void record_game_disks(AppState& state, const InstallRecord& record)
{
    auto table = read_mount_table();
    std::map<std::string, GameDisks> games;
    std::map<std::string, DiskIdentity> folders;
    // No earlier links are passed, so every link inside the folder is looked up fresh.
    if (auto game = disks_of_game(record.dir, record.title, {}, table)) games[record.slug] = std::move(*game);
    note_install_folder_disk(folders, record.dir, table);
    record_disks(state, games, folders);
}

Result<void> forget_install(AppState& state, const std::string& slug)
{
    std::optional<InstallRecord> record;
    std::optional<std::string> unreadable;
    {
        std::unique_lock lock(state.installed_mutex);
        // The slug may be in the registry, in the unreadable list, or both; both are removed under
        // one exclusive lock.
        if (auto found = state.installed.find(slug); found != state.installed.end()) {
            record = std::move(found->second);
            state.installed.erase(found);
        }
        if (auto found = state.unreadable_installs.find(slug); found != state.unreadable_installs.end()) {
            unreadable = std::move(found->second);
            state.unreadable_installs.erase(found);
        }
    }
    // Passing the slug as changed makes the save drop its index entry even if another launcher
    // listed it.
    auto saved = save_installs_index(state, slug);
    if (!saved) {
        std::unique_lock lock(state.installed_mutex);
        // On a failed write both entries come back, replacing anything stored for the slug
        // meanwhile.
        if (record) state.installed.insert_or_assign(slug, std::move(*record));
        if (unreadable) state.unreadable_installs.insert_or_assign(slug, std::move(*unreadable));
    }
    return saved;
}

Result<void> save_installs_index(AppState& state, std::optional<std::string_view> changed)
{
    // Snapshot and write under one lock, so an older snapshot never lands after a newer one.
    std::lock_guard writing(state.installs_index_write_mutex);
    std::map<std::string, std::string> folders;
    {
        std::shared_lock lock(state.installed_mutex);
        folders = state.unreadable_installs;
        // Registry entries are added after the unreadable ones, so a slug in both takes the
        // registry's folder.
        for (const auto& [slug, record] : state.installed) folders.insert_or_assign(slug, record.dir);
    }
    IndexFileLock other_launchers(state.local_dir / INSTALLS_INDEX_LOCK_FILE);
    // The index as it is now, another launcher's games included; an unreadable one is replaced
    // by this process's view.
    const auto& written = state.installs_index_written;
    // An unreadable index is replaced by what this process last wrote.
    auto merged = read_installs_index(state.local_dir / INSTALLS_INDEX_FILE).value_or(written);
    for (const auto& [slug, folder] : written) {
        // Slugs this process wrote before and no longer holds are removed; slugs it never wrote,
        // such as another launcher's, stay.
        if (!folders.contains(slug)) merged.erase(slug);
    }
    for (const auto& [slug, folder] : folders) {
        auto before = written.find(slug);
        // Only entries new or changed since the last write, or the changed slug, overwrite the
        // file. Example: this process wrote moss → /a, another launcher then wrote moss → /b; with
        // moss still /a here, /b is kept unless changed is "moss".
        if (before == written.end() || before->second != folder || slug == changed) merged[slug] = folder;
    }
    if (changed && !folders.contains(std::string(*changed))) merged.erase(std::string(*changed));
    nlohmann::ordered_json index = nlohmann::ordered_json::object();
    for (const auto& [slug, folder] : merged) index[slug] = folder;
    // A failed write leaves its changes to be counted again by the next one.
    auto written_now = write_atomic(state.local_dir / INSTALLS_INDEX_FILE, dump_json(index, 2));
    if (written_now) {
        // The baseline becomes this process's own view, not the merged file, so another launcher's
        // entries are never counted as this process's.
        state.installs_index_written = std::move(folders);
        // The disks of games no longer listed, or listed in another folder, are forgotten with them.
        change_disk_records_locked(state, [&merged](DiskRecords& records) {
            std::erase_if(records.games, [&merged](const auto& entry) {
                auto listed = merged.find(entry.first);
                // Disk entries go for slugs not in the written index or listed at a different
                // folder, still under both locks.
                return listed == merged.end() || !same_folder_text(listed->second, entry.second.dir);
            });
        });
    }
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
        // With no readable index the baseline is empty, so every entry this process saves counts
        // as a change.
        state.installs_index_written = index.value_or(std::map<std::string, std::string>{});
    }
    if (index) {
        for (const auto& [listed_slug, folder] : *index) {
            // Every decision is made on the folder the text names, never on its spelling.
            auto normal = normal_absolute_path(folder);
            auto record = normal ? read_install_record(*normal) : std::nullopt;
            // A listed entry whose record can't be read, or whose folder isn't named for the
            // record's slug, is kept as unreadable with its listed slug and folder text unchanged.
            if (!record || !usable_game_folder(folder, record->slug)) {
                unreadable[listed_slug] = folder;
                continue;
            }
            std::string slug = record->slug;
            // Keyed by the record's slug, which can differ from the slug the index listed.
            registry[slug] = std::move(*record);
        }
    }

    if (!unreadable.empty()) {
        DiskRecords known = read_disk_records(state);
        auto table = read_mount_table();
        std::erase_if(unreadable, [&](const auto& entry) {
            // A slug already read from another listed folder is left as it is.
            if (registry.contains(entry.first)) return false;
            auto record = game_on_its_disk_elsewhere(known, entry.first, entry.second, table);
            if (!record) return false;
            registry[entry.first] = std::move(*record);
            return true;
        });
    }

    // Adopt intact game folders under the install root that the index lost.
    std::error_code error;
    for (fs::directory_iterator entry(install_root(state), error), end; !error && entry != end;
         entry.increment(error)) {
        std::string name = entry->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        auto record = read_install_record(entry->path());
        // Hidden entries were skipped above; a folder is adopted only when its name equals its
        // record's slug and the slug isn't registered yet, so the index wins.
        if (!record || registry.contains(record->slug) || name != record->slug) continue;
        std::string slug = record->slug;
        registry[slug] = std::move(*record);
    }

    // Slugs that were adopted from the install root no longer count as unreadable.
    std::erase_if(unreadable, [&registry](const auto& entry) { return registry.contains(entry.first); });
    {
        // Both maps are replaced under one exclusive lock, so readers never see one new and one
        // old.
        std::unique_lock lock(state.installed_mutex);
        state.installed = std::move(registry);
        state.unreadable_installs = std::move(unreadable);
    }
    // The disk refresh comes before the save, and the save then drops disk entries for games the
    // index no longer lists.
    refresh_game_disks(state);
    (void)save_installs_index(state);
}

}  // namespace tolvane
