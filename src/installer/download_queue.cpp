/*
 * Keeps the download queue and its progress entries in AppState, and manages the partial files in
 * the install root's download folder. Each function here reads or changes state.downloads only
 * while holding downloads_mutex, and enqueue and cancel emit progress after releasing it. A
 * partial file "{slug}-{id}.part" lies beside its JSON marker. The sweeps pick names from a
 * listing of that folder and unlink them through the folder's descriptor, keeping files a queued
 * or running job still uses.
 */
#include "installer/download_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <system_error>
#include <vector>

#include "installer/download_folder.h"
#include "installer/game_locations.h"
#include "installer/work_folder.h"
#include "launch/running_game_records.h"
#include "runtime/runtime.h"
#include "state/app_handle.h"
#include "state/app_state.h"
#include "state/file_io.h"
#include "state/json_text.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

DownloadProgress* first_entry(DownloadQueue& downloads, std::string_view slug)
{
    auto found = std::ranges::find(downloads.entries, slug, &DownloadProgress::slug);
    return found == downloads.entries.end() ? nullptr : &*found;
}

DownloadJob* first_queued_job(DownloadQueue& downloads, std::string_view slug)
{
    auto found = std::ranges::find(downloads.queue, slug, &DownloadJob::slug);
    return found == downloads.queue.end() ? nullptr : &*found;
}

bool is_active(const DownloadQueue& downloads, std::string_view slug)
{
    // active, when set, pairs the running job's slug with its control.
    return downloads.active && downloads.active->first == slug;
}

// What an enqueue found under the lock that decides it.
enum class QueuedAlready { No, Waiting, WasPaused, Active };

// The same build already queued, or the slug's job running: the job keeps its place and is no
// longer paused.
QueuedAlready resume_same_build(DownloadQueue& downloads, std::string_view slug, const nlohmann::json& build)
{
    // A queued job counts only with the same build id, compared as JSON values, while the running
    // job counts whatever its build. exchange(false) both clears the pause and reports whether one
    // was set, so only WasPaused needs the entry requeued.
    if (auto* job = first_queued_job(downloads, slug)) {
        const auto* queued_id = json_member(job->build, "id");
        const auto* new_id = json_member(build, "id");
        if (queued_id && new_id && *queued_id == *new_id)
            return job->control->paused.exchange(false) ? QueuedAlready::WasPaused : QueuedAlready::Waiting;
    }
    // A pause still stopping the running job gives way to this later command.
    if (is_active(downloads, slug))
        return downloads.active->second->paused.exchange(false) ? QueuedAlready::WasPaused : QueuedAlready::Active;
    return QueuedAlready::No;
}

// Deletes the entries of the download folder that `doomed` picks from all its names, markers
// before partial files. The folder is opened without following a link and every removal goes
// through that descriptor, so nothing outside it is reached; a folder by such a name stays.
void remove_from_download_folder(const fs::path& root,
                                 const std::function<bool(const std::string&, const std::set<std::string>&)>& doomed)
{
    int folder = ::open((root / PARTIAL_DOWNLOADS_FOLDER).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    std::set<std::string> names = folder_names(folder);

    std::vector<std::string> chosen;
    for (const auto& name : names)
        if (doomed(name, names)) chosen.push_back(name);
    // stable_partition moves the ".json" markers ahead of all other names and keeps each group in
    // the set's sorted order.
    std::ranges::stable_partition(chosen, [](const std::string& name) { return name.ends_with(MARKER_SUFFIX); });
    for (const auto& name : chosen) (void)::unlinkat(folder, name.c_str(), 0);
    ::close(folder);
}

}  // namespace

// A marker is written through its sibling "{slug}-{id}.part.tmp~", which a failed write leaves.
constexpr std::string_view MARKER_TEMPORARY_SUFFIX = ".tmp~";

bool is_partial_name_of(std::string_view name, std::string_view slug)
{
    // The size test leaves at least one character between slug and suffix, so name[slug.size()] is
    // in range.
    if (!name.starts_with(slug) || !name.ends_with(PART_SUFFIX) || name.size() <= slug.size() + PART_SUFFIX.size() ||
        name[slug.size()] != '-')
        return false;
    // With slug "cave", "cave-42.part" leaves id_text "42", which parses and prints back as "42".
    std::string_view id_text = name.substr(slug.size() + 1, name.size() - slug.size() - 1 - PART_SUFFIX.size());
    std::int64_t id = 0;
    auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    // "007" or "+7" is no name of ours.
    return error == std::errc() && end == id_text.data() + id_text.size() && std::to_string(id) == id_text;
}

bool is_partial_name(std::string_view name)
{
    // Slugs hold dashes too: any split into a valid slug and an id will do.
    for (auto dash = name.find('-'); dash != std::string_view::npos; dash = name.find('-', dash + 1)) {
        // In "my-game-12.part" the split at the first dash leaves id "game-12", which fails; the
        // second split gives slug "my-game" and id 12.
        auto slug = name.substr(0, dash);
        if (is_valid_slug(slug) && is_partial_name_of(name, slug)) return true;
    }
    return false;
}

std::string_view partial_named_by(std::string_view name)
{
    // "cave-42.part.json" and "cave-42.part.tmp~" both map to "cave-42.part"; any other name maps
    // to itself.
    if (name.ends_with(MARKER_SUFFIX)) name.remove_suffix(MARKER_SUFFIX.size());
    else if (name.ends_with(MARKER_TEMPORARY_SUFFIX)) name.remove_suffix(MARKER_TEMPORARY_SUFFIX.size());
    return name;
}

bool is_copy_temporary_name(std::string_view name)
{
    // A copy temporary is the work-file prefix followed by exactly twelve more characters.
    return name.starts_with(WORK_FILE_PREFIX) && name.size() == WORK_FILE_PREFIX.size() + 12;
}

std::set<std::string> folder_names(int folder)
{
    std::set<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // listed and the caller's folder stays open. A failed dup or fdopendir yields an empty set.
    int listing_fd = ::dup(folder);
    DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (!listing && listing_fd >= 0) ::close(listing_fd);
    while (const dirent* entry = listing ? ::readdir(listing) : nullptr) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace(name);
    }
    if (listing) ::closedir(listing);
    return names;
}

std::optional<struct stat> own_file_info(int folder, const std::string& name)
{
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) return std::nullopt;
    return info;
}

std::optional<std::int64_t> build_id_of(const nlohmann::json& build)
{
    const auto* id = json_member(build, "id");
    // A missing id, or one that isn't an integer, gives no value, which enqueue_download refuses
    // as no build.
    return id ? json_as_i64(*id) : std::nullopt;
}

Result<void> enqueue_download(const AppHandle& app, const std::string& slug, const std::string& title,
                              const std::string& version, nlohmann::json build)
{
    auto& state = *app.state;
    // Refusals come first, in order: a running game, a build with no integer id, a disk not
    // connected. Each returns its own failure.
    if (auto refused = refuse_running_game(app, slug, "Close the game before updating it"); !refused) return refused;
    if (!build.is_object() || !build_id_of(build)) return fail("no_build", "No downloadable build");
    if (auto refused = refuse_disk_not_connected(state, slug, title, install_root(state)); !refused) return refused;

    // settle_existing runs only outside the downloads lock, since patch_download_entry takes
    // downloads_mutex itself. Only a job that was paused gets its entry set back to QUEUED and
    // reported, and the worker woken.
    auto settle_existing = [&](QueuedAlready found) -> bool {
        if (found == QueuedAlready::No) return false;
        if (found == QueuedAlready::WasPaused) {
            auto entry = patch_download_entry(state, slug, [](DownloadProgress& e) { e.phase = download_phase::QUEUED; });
            if (entry) emit_download_progress(app, *entry);
            state.download_wakeup.notify();
        }
        return true;
    };

    QueuedAlready found;
    {
        std::lock_guard lock(state.downloads_mutex);
        found = resume_same_build(state.downloads, slug, build);
    }
    if (settle_existing(found)) return {};

    std::uint64_t total = 0;
    // A missing or unreadable "size" leaves total at 0.
    if (const auto* size = json_member(build, "size")) total = json_as_u64(*size).value_or(0);
    // The entry is built between the two sections, reading installed under its own lock, so
    // installed_mutex is never held together with downloads_mutex.
    bool update = false;
    {
        std::shared_lock lock(state.installed_mutex);
        update = state.installed.contains(slug);
    }
    DownloadProgress entry{slug, title, version, download_phase::QUEUED, 0, total, 0, std::nullopt, update};

    {
        // The look for an existing job is repeated here, in the same section as the append,
        // so two enqueues of one slug can never leave two jobs or a job beside an active one.
        std::lock_guard lock(state.downloads_mutex);
        auto& downloads = state.downloads;
        found = resume_same_build(downloads, slug, build);
        if (found == QueuedAlready::No) {
            // A queued job of the slug for another build is dropped, so the slug keeps at most one
            // queued job. The entry is reset to the new build with nothing downloaded.
            std::erase_if(downloads.queue, [&](const DownloadJob& job) { return job.slug == slug; });
            downloads.queue.push_back(
                DownloadJob{slug, title, version, std::move(build), std::make_shared<DownloadControl>()});
            if (auto* existing = first_entry(downloads, slug)) {
                *existing = entry;
            } else {
                downloads.entries.push_back(entry);
            }
        }
    }
    if (settle_existing(found)) return {};

    emit_download_progress(app, entry);
    state.download_wakeup.notify();
    return {};
}

bool is_download_pending(AppState& state, std::string_view slug)
{
    std::lock_guard lock(state.downloads_mutex);
    return is_active(state.downloads, slug) || first_queued_job(state.downloads, slug) != nullptr;
}

std::shared_ptr<DownloadControl> download_control(AppState& state, std::string_view slug)
{
    std::lock_guard lock(state.downloads_mutex);
    if (is_active(state.downloads, slug)) return state.downloads.active->second;
    // The running job's control wins over a queued one's; null when the slug has neither.
    if (auto* job = first_queued_job(state.downloads, slug)) return job->control;
    return nullptr;
}

bool dismiss_download_entry(AppState& state, std::string_view slug)
{
    std::lock_guard lock(state.downloads_mutex);
    // An entry is kept while its job still runs or waits, so the list never loses a live job's
    // progress.
    if (is_active(state.downloads, slug) || first_queued_job(state.downloads, slug)) return false;
    std::erase_if(state.downloads.entries, [&](const DownloadProgress& entry) { return entry.slug == slug; });
    return true;
}

std::optional<DownloadProgress> patch_download_entry(AppState& state, std::string_view slug,
                                                     const std::function<void(DownloadProgress&)>& change)
{
    std::lock_guard lock(state.downloads_mutex);
    auto* entry = first_entry(state.downloads, slug);
    if (!entry) return std::nullopt;
    change(*entry);
    // Any phase but ERROR drops the error text, so a later phase never carries an old failure.
    if (entry->phase != download_phase::ERROR) entry->error.reset();
    // A copy is returned so the caller can emit it after the lock is released.
    return *entry;
}

void cancel_download(const AppHandle& app, std::string_view slug)
{
    auto& state = *app.state;
    {
        std::lock_guard lock(state.downloads_mutex);
        auto& downloads = state.downloads;
        // A running job is only flagged here, while queued jobs of the slug are dropped at once.
        if (is_active(downloads, slug)) downloads.active->second->cancelled = true;
        std::erase_if(downloads.queue, [&](const DownloadJob& job) { return job.slug == slug; });
    }
    // Also the files of a failed download or of one from before a restart, which have no job.
    remove_partial_downloads(state, slug);

    std::optional<DownloadProgress> last;
    {
        // The worker finishes a running download itself, and a job queued again meanwhile
        // keeps its entry; otherwise the entry leaves the list in the same section that copies
        // it, so no other report can follow this one.
        std::lock_guard lock(state.downloads_mutex);
        auto& downloads = state.downloads;
        if (is_active(downloads, slug) || first_queued_job(downloads, slug)) return;
        if (auto* entry = first_entry(downloads, slug)) last = *entry;
        std::erase_if(downloads.entries, [&](const DownloadProgress& entry) { return entry.slug == slug; });
    }
    if (!last) return;
    // The report is the last entry with phase CANCELLED and no error, sent after the entry has
    // left the list.
    last->phase = download_phase::CANCELLED;
    last->error.reset();
    emit_download_progress(app, *last);
}

nlohmann::ordered_json download_progress_json(const DownloadProgress& entry)
{
    nlohmann::ordered_json json;
    json["slug"] = entry.slug;
    json["title"] = entry.title;
    json["version"] = entry.version;
    json["phase"] = entry.phase;
    json["downloaded"] = entry.downloaded;
    json["total"] = entry.total;
    json["bps"] = entry.bps;
    // A missing error is sent as JSON null rather than left out.
    json["error"] = entry.error ? nlohmann::ordered_json(*entry.error) : nlohmann::ordered_json(nullptr);
    json["update"] = entry.update;
    return json;
}

void emit_download_progress(const AppHandle& app, const DownloadProgress& entry)
{
    emit_to_main(app, DOWNLOAD_PROGRESS_EVENT, download_progress_json(entry));
}

fs::path partial_download_path(const fs::path& root, std::string_view slug, const nlohmann::json& build)
{
    std::string name(slug);
    name += '-';
    // A build without an integer id is named with id 0; slug "cave" with id 42 gives
    // "cave-42.part" inside the download folder.
    name += std::to_string(build_id_of(build).value_or(0));
    name += ".part";
    return root / PARTIAL_DOWNLOADS_FOLDER / name;
}

fs::path partial_marker_path(const fs::path& part_path)
{
    auto marker = part_path;
    // The marker's name is the whole partial name plus ".json": "cave-42.part.json".
    marker += ".json";
    return marker;
}

void delete_partial_download(const fs::path& root, std::string_view slug, const nlohmann::json& build)
{
    auto part = partial_download_path(root, slug, build);
    std::error_code ignored;
    // The marker goes before the partial, each removal's error ignored, so a missing file is no
    // failure.
    fs::remove(partial_marker_path(part), ignored);
    fs::remove(part, ignored);
}

void remove_partial_downloads(AppState& state, std::string_view slug)
{
    auto root = install_root(state);
    std::set<fs::path> resumed;
    {
        // Held back from here on, a job of the slug cannot start writing a file about to go.
        std::lock_guard lock(state.downloads_mutex);
        auto& downloads = state.downloads;
        // The files of every queued job and of the running one, of any slug, are collected, so a
        // file a job will resume is kept.
        for (const auto& job : downloads.queue) resumed.insert(partial_download_path(root, job.slug, job.build));
        if (downloads.active) resumed.insert(downloads.active_part);
        downloads.sweeping.emplace(slug);
    }
    auto folder = root / PARTIAL_DOWNLOADS_FOLDER;
    remove_from_download_folder(root, [&](const std::string& name, const std::set<std::string>&) {
        auto part = partial_named_by(name);
        // A marker, marker temporary or partial of this slug goes, unless its partial file belongs
        // to a job collected above.
        return is_partial_name_of(part, slug) && !resumed.contains(folder / part);
    });
    bool held_back = false;
    {
        std::lock_guard lock(state.downloads_mutex);
        auto& downloads = state.downloads;
        downloads.sweeping.erase(downloads.sweeping.find(slug));
        // A queued job of the slug may have waited on the sweep, so the worker is woken once the
        // slug leaves sweeping.
        held_back = first_queued_job(downloads, slug) != nullptr;
    }
    if (held_back) state.download_wakeup.notify();
}

void remove_orphan_partial_files(const fs::path& root)
{
    remove_from_download_folder(root, [](const std::string& name, const std::set<std::string>& names) {
        // What a copy from another install folder left.
        if (is_copy_temporary_name(name)) return true;
        auto part = partial_named_by(name);
        if (!is_partial_name(part)) return false;
        // A marker or marker temporary goes when its partial is gone, and a partial goes when its
        // marker is gone. Names not shaped like a partial stay.
        if (part.size() != name.size()) return !names.contains(std::string(part));
        return !names.contains(name + std::string(MARKER_SUFFIX));
    });
}

void remove_whole_downloads(const fs::path& root, const std::set<std::string>& parts)
{
    int folder = ::open((root / PARTIAL_DOWNLOADS_FOLDER).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    // The folder itself is removed after the loop only if it is empty, as rmdir fails on a folder
    // that isn't.
    for (const auto& part : parts) {
        std::string marker = part + std::string(MARKER_SUFFIX);
        // Only a pair of single-link regular files is considered; anything else is skipped.
        auto part_info = own_file_info(folder, part);
        if (!part_info || !own_file_info(folder, marker)) continue;
        // Only a whole download: one cut short is a repair's, kept to be resumed.
        auto stored = read_json_file(root / PARTIAL_DOWNLOADS_FOLDER / marker);
        const auto* size = stored ? json_member(*stored, "size") : nullptr;
        // An unreadable marker, a missing size, or a size other than the partial's byte length
        // keeps the pair. A 100-byte partial whose marker says 100 goes; with 200 it stays.
        if (!size || json_as_u64(*size) != static_cast<std::uint64_t>(part_info->st_size)) continue;
        (void)::unlinkat(folder, marker.c_str(), 0);
        (void)::unlinkat(folder, part.c_str(), 0);
    }
    ::close(folder);
    (void)::rmdir((root / PARTIAL_DOWNLOADS_FOLDER).c_str());
}

void remove_marker_without_partial(const fs::path& part_path)
{
    int folder = ::open(part_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    struct stat info {};
    // Only ENOENT removes the marker. Any other fstatat error keeps it, as does a partial that
    // exists in any form.
    if (::fstatat(folder, part_path.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        (void)::unlinkat(folder, partial_marker_path(part_path).filename().c_str(), 0);
    ::close(folder);
}

}  // namespace tolvane
