#include "installer/download_queue.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "state/app_state.h"
#include "state/json_text.h"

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
    if (is_running(state, slug)) return fail("game_running", "Close the game before updating it");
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
    std::vector<nlohmann::json> removed_builds;
    {
        std::lock_guard lock(state.downloads_mutex);
        auto& downloads = state.downloads;
        bool active = is_active(downloads, slug);
        if (active) downloads.active->second->cancelled = true;
        for (auto job = downloads.queue.begin(); job != downloads.queue.end();) {
            if (job->slug == slug) {
                removed_builds.push_back(std::move(job->build));
                job = downloads.queue.erase(job);
            } else {
                ++job;
            }
        }
        // A failed download has no job, but its partial files stay for a retry until now.
        auto* entry = first_entry(downloads, slug);
        if (!active && removed_builds.empty() && entry && entry->phase == download_phase::ERROR &&
            !entry->failed_build.is_null())
            removed_builds.push_back(entry->failed_build);
    }
    if (!removed_builds.empty()) {
        auto root = install_root(state);
        for (const auto& build : removed_builds) delete_partial_download(root, slug, build);
    }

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

}  // namespace tolvane
