#include "installer/download_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <system_error>
#include <vector>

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
    return downloads.active && downloads.active->first == slug;
}

// What an enqueue found under the lock that decides it.
enum class QueuedAlready { No, Waiting, WasPaused, Active };

// The same build already queued: the job keeps its place and is no longer paused.
QueuedAlready resume_same_build(DownloadQueue& downloads, std::string_view slug, const nlohmann::json& build)
{
    if (auto* job = first_queued_job(downloads, slug)) {
        const auto* queued_id = json_member(job->build, "id");
        const auto* new_id = json_member(build, "id");
        if (queued_id && new_id && *queued_id == *new_id)
            return job->control->paused.exchange(false) ? QueuedAlready::WasPaused : QueuedAlready::Waiting;
    }
    if (is_active(downloads, slug)) return QueuedAlready::Active;
    return QueuedAlready::No;
}

constexpr std::string_view PART_SUFFIX = ".part";
constexpr std::string_view MARKER_SUFFIX = ".json";

// Whether the name is "{slug}-{id}.part" exactly as partial_download_path writes it.
bool is_partial_name_of(std::string_view name, std::string_view slug)
{
    if (!name.starts_with(slug) || !name.ends_with(PART_SUFFIX) || name.size() <= slug.size() + PART_SUFFIX.size() ||
        name[slug.size()] != '-')
        return false;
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
        auto slug = name.substr(0, dash);
        if (is_valid_slug(slug) && is_partial_name_of(name, slug)) return true;
    }
    return false;
}

// The partial file a name of the download folder belongs to: itself, or the file a marker
// stands beside.
std::string_view partial_named_by(std::string_view name)
{
    if (name.ends_with(MARKER_SUFFIX)) name.remove_suffix(MARKER_SUFFIX.size());
    return name;
}

// The names a folder opened by descriptor holds.
std::set<std::string> folder_names(int folder)
{
    std::set<std::string> names;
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
    std::ranges::stable_partition(chosen, [](const std::string& name) { return name.ends_with(MARKER_SUFFIX); });
    for (const auto& name : chosen) (void)::unlinkat(folder, name.c_str(), 0);
    ::close(folder);
}

// Only a download writes a partial file or marker: a regular file with no other name.
std::optional<struct stat> own_file_info(int folder, const std::string& name)
{
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) return std::nullopt;
    return info;
}

// Copies the file into a new file of that name in the other folder, on another file system; the
// original stays. A copy that fails is removed again.
bool copy_between_file_systems(int from_folder, int to_folder, const std::string& name)
{
    int source = ::openat(from_folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (source < 0) return false;
    struct stat info {};
    int target = -1;
    if (::fstat(source, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1)
        target = ::openat(to_folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool copied = target >= 0;
    for (off_t left = info.st_size; copied && left > 0;) {
        ssize_t sent = ::sendfile(target, source, nullptr, static_cast<std::size_t>(std::min<off_t>(left, 1 << 30)));
        if (sent < 0 && errno == EINTR) continue;
        copied = sent > 0;
        left -= sent;
    }
    // On the disk before the original goes.
    if (copied) copied = ::fsync(target) == 0;
    if (target >= 0 && ::close(target) != 0) copied = false;
    ::close(source);
    if (!copied && target >= 0) ::unlinkat(to_folder, name.c_str(), 0);
    return copied;
}

// Moves one file between the download folders: by rename, or across file systems by a copy,
// the original removed once the copy is whole.
bool move_between_folders(int from_folder, int to_folder, const std::string& name)
{
    if (::renameat(from_folder, name.c_str(), to_folder, name.c_str()) == 0) return true;
    if (errno != EXDEV || !copy_between_file_systems(from_folder, to_folder, name)) return false;
    ::unlinkat(from_folder, name.c_str(), 0);
    return true;
}

// Moves one partial file and its marker; of two partial files of the name the longer stays.
void move_partial_pair(int from_folder, int to_folder, const std::string& part)
{
    std::string marker = part + std::string(MARKER_SUFFIX);
    auto source = own_file_info(from_folder, part);
    if (!source || !own_file_info(from_folder, marker)) return;
    struct stat present {};
    if (::fstatat(to_folder, part.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(present.st_mode)) return;
    auto kept = own_file_info(to_folder, part);
    if (kept && own_file_info(to_folder, marker) && kept->st_size >= source->st_size) {
        (void)::unlinkat(from_folder, marker.c_str(), 0);
        (void)::unlinkat(from_folder, part.c_str(), 0);
        return;
    }
    // The shorter one goes with its marker, before the longer one arrives: a partial file never
    // stands beside a marker that is not its own.
    (void)::unlinkat(to_folder, marker.c_str(), 0);
    (void)::unlinkat(to_folder, part.c_str(), 0);
    // The marker follows its partial file: cut short in between, the new folder holds a partial
    // file without its marker, which goes at the next start.
    if (move_between_folders(from_folder, to_folder, part)) (void)move_between_folders(from_folder, to_folder, marker);
}

}  // namespace

std::optional<std::int64_t> build_id_of(const nlohmann::json& build)
{
    const auto* id = json_member(build, "id");
    return id ? json_as_i64(*id) : std::nullopt;
}

Result<void> enqueue_download(const AppHandle& app, const std::string& slug, const std::string& title,
                              const std::string& version, nlohmann::json build)
{
    auto& state = *app.state;
    if (is_game_running(app, slug)) return fail("game_running", "Close the game before updating it");
    if (!build.is_object() || !build_id_of(build)) return fail("no_build", "No downloadable build");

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
    if (const auto* size = json_member(build, "size")) total = json_as_u64(*size).value_or(0);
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
    if (auto* job = first_queued_job(state.downloads, slug)) return job->control;
    return nullptr;
}

bool dismiss_download_entry(AppState& state, std::string_view slug)
{
    std::lock_guard lock(state.downloads_mutex);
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
    if (entry->phase != download_phase::ERROR) entry->error.reset();
    return *entry;
}

void cancel_download(const AppHandle& app, std::string_view slug)
{
    auto& state = *app.state;
    {
        std::lock_guard lock(state.downloads_mutex);
        auto& downloads = state.downloads;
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
    name += std::to_string(build_id_of(build).value_or(0));
    name += ".part";
    return root / PARTIAL_DOWNLOADS_FOLDER / name;
}

fs::path partial_marker_path(const fs::path& part_path)
{
    auto marker = part_path;
    marker += ".json";
    return marker;
}

void delete_partial_download(const fs::path& root, std::string_view slug, const nlohmann::json& build)
{
    auto part = partial_download_path(root, slug, build);
    std::error_code ignored;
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
        for (const auto& job : downloads.queue) resumed.insert(partial_download_path(root, job.slug, job.build));
        if (downloads.active) resumed.insert(downloads.active_part);
        downloads.sweeping.emplace(slug);
    }
    auto folder = root / PARTIAL_DOWNLOADS_FOLDER;
    remove_from_download_folder(root, [&](const std::string& name, const std::set<std::string>&) {
        auto part = partial_named_by(name);
        return is_partial_name_of(part, slug) && !resumed.contains(folder / part);
    });
    bool held_back = false;
    {
        std::lock_guard lock(state.downloads_mutex);
        auto& downloads = state.downloads;
        downloads.sweeping.erase(downloads.sweeping.find(slug));
        held_back = first_queued_job(downloads, slug) != nullptr;
    }
    if (held_back) state.download_wakeup.notify();
}

void remove_orphan_partial_files(const fs::path& root)
{
    remove_from_download_folder(root, [](const std::string& name, const std::set<std::string>& names) {
        auto part = partial_named_by(name);
        if (!is_partial_name(part)) return false;
        if (part.size() != name.size()) return !names.contains(std::string(part));
        return !names.contains(name + std::string(MARKER_SUFFIX));
    });
}

namespace {

// The move itself, counted in `moving_partials` by the caller, who raised the count before the
// move was started; the count goes down at its end.
void move_counted_partials(AppState& state, const fs::path& from_root, const fs::path& to_root,
                           const std::string& only)
{
    fs::path running;
    {
        std::lock_guard lock(state.downloads_mutex);
        running = state.downloads.active_part;
    }
    int from_folder = from_root == to_root ? -1 : ::open((from_root / PARTIAL_DOWNLOADS_FOLDER).c_str(),
                                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (from_folder >= 0) {
        auto names = folder_names(from_folder);
        std::vector<std::string> parts;
        for (const auto& name : names) {
            if (!is_partial_name(name) || !names.contains(name + std::string(MARKER_SUFFIX))) continue;
            if ((only.empty() || name == only) && running != from_root / PARTIAL_DOWNLOADS_FOLDER / name)
                parts.push_back(name);
        }
        int to_folder = -1;
        if (!parts.empty() && create_folder(to_root / PARTIAL_DOWNLOADS_FOLDER))
            to_folder = ::open((to_root / PARTIAL_DOWNLOADS_FOLDER).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat from_info {}, to_info {};
        // Two spellings of one folder: nothing to move.
        bool apart = to_folder >= 0 && ::fstat(from_folder, &from_info) == 0 && ::fstat(to_folder, &to_info) == 0 &&
                     (from_info.st_dev != to_info.st_dev || from_info.st_ino != to_info.st_ino);
        if (apart)
            for (const auto& part : parts) move_partial_pair(from_folder, to_folder, part);
        // The folder goes once it is empty; anything else in it stays.
        if (apart || parts.empty()) (void)::rmdir((from_root / PARTIAL_DOWNLOADS_FOLDER).c_str());
        if (to_folder >= 0) ::close(to_folder);
        ::close(from_folder);
    }
    {
        std::lock_guard lock(state.downloads_mutex);
        --state.downloads.moving_partials;
    }
    state.download_wakeup.notify();
}

void count_partials_moving(AppState& state)
{
    std::lock_guard lock(state.downloads_mutex);
    ++state.downloads.moving_partials;
}

}  // namespace

void move_partial_downloads(AppState& state, const fs::path& from_root, const fs::path& to_root,
                            const std::string& only)
{
    count_partials_moving(state);
    move_counted_partials(state, from_root, to_root, only);
}

void start_moving_partial_downloads(const AppHandle& app, const fs::path& from_root, const fs::path& to_root)
{
    if (from_root == to_root) return;
    // Counted before the move starts, so that no job starts on the new folder before its
    // partial file is there.
    count_partials_moving(*app.state);
    app.runtime->spawn_blocking([state = app.state, from_root, to_root] {
        move_counted_partials(*state, from_root, to_root, {});
    });
}

void remove_marker_without_partial(const fs::path& part_path)
{
    int folder = ::open(part_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    struct stat info {};
    if (::fstatat(folder, part_path.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        (void)::unlinkat(folder, partial_marker_path(part_path).filename().c_str(), 0);
    ::close(folder);
}

}  // namespace tolvane
