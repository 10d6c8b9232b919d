#include "installer/download_worker.h"

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <variant>
#include <vector>

#include "api/api_request.h"
#include "installer/build_download.h"
#include "installer/download_queue.h"
#include "installer/kept_download_move.h"
#include "installer/game_locations.h"
#include "installer/install_build.h"
#include "installer/install_registry.h"
#include "installer/installed_record.h"
#include "launch/running_game_records.h"
#include "state/app_state.h"
#include "state/file_io.h"
#include "updates/game_updates.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

std::optional<DownloadJob> take_runnable_job(AppState& state, const fs::path& root)
{
    std::lock_guard lock(state.downloads_mutex);
    auto& downloads = state.downloads;
    if (downloads.moving_partials > 0) return std::nullopt;
    for (auto job = downloads.queue.begin(); job != downloads.queue.end(); ++job) {
        if (job->control->paused || downloads.sweeping.contains(job->slug)) continue;
        DownloadJob taken = std::move(*job);
        downloads.queue.erase(job);
        downloads.active.emplace(taken.slug, taken.control);
        downloads.active_part = partial_download_path(root, taken.slug, taken.build);
        return taken;
    }
    return std::nullopt;
}

struct Installed {
    InstallRecord record;
    // The folder it went into: the install folder, or the one the game was already in.
    fs::path root;
};

// How a job ended: installed, paused, cancelled or an error.
using JobEnding = std::variant<Installed, DownloadOutcome, AppError>;

// The installed build, with the game's turn still held so the record goes in before an
// uninstall or a verify of the game can look.
struct PlacedBuild {
    Result<InstallRecord> record;
    fs::path root;
    GameOperationGuard::Turn turn;
};

// The turn is awaited on the blocking pool, not here, so the task that holds a turn never
// waits for a pool thread. The game's folder is looked up in the turn, as an uninstall may
// have gone before.
Result<PlacedBuild> install_on_blocking_pool(const AppHandle& app, const InstallBuildStep& install,
                                             const DownloadJob& job, const fs::path& part)
{
    try {
        return run_on_blocking_pool(*app.runtime, [app, state = app.state, &install, &job, &part] {
            auto turn = state->game_operations.wait_for_turn(job.slug);
            fs::path root = placement_root(*state, job.slug);
            // Nothing is unpacked for a game folder that would take over other games' folders,
            // nor at the bare mount point of a disk unplugged during the download.
            auto refused = refuse_disk_not_connected(*state, job.slug, job.title, root);
            if (refused) refused = refuse_game_folder_over_others(*state, root, job.slug);
            // Another launcher on this home may have started the game since the job was queued.
            if (refused) refused = refuse_running_game(app, job.slug, "Close the game before updating it");
            auto record = refused ? install(state->disk_features, root, job.slug, job.title, job.version, job.build,
                                            part)
                                  : Result<InstallRecord>(std::unexpected(refused.error()));
            return PlacedBuild{std::move(record), std::move(root), std::move(turn)};
        });
    } catch (const std::exception& failure) {
        return std::unexpected(AppError{"install_failed", failure.what(), 0});
    }
}

void record_installed(const AppHandle& app, const DownloadWorkerSteps& steps, const InstallRecord& record,
                      const fs::path& part)
{
    auto& state = *app.state;
    std::error_code ignored;
    fs::remove(partial_marker_path(part), ignored);
    fs::remove(part, ignored);
    // Partial files of the game's other builds would never be resumed now.
    remove_partial_downloads(state, record.slug);
    {
        std::unique_lock lock(state.installed_mutex);
        state.installed.insert_or_assign(record.slug, record);
    }
    // Written even when the folder is as before: another launcher may have dropped the game meanwhile.
    (void)save_installs_index(state, record.slug);
    // Read from the mount table now, so the disk is known once it is unplugged; after the index,
    // as a start finds what a cut leaves unrecorded.
    record_game_disks(state, record);
    bool had_update = false;
    {
        std::lock_guard lock(state.available_updates_mutex);
        had_update = state.available_updates.erase(record.slug) > 0;
    }
    emit_to_main(app, "game://installed", install_record_to_json(record));
    if (had_update) steps.announce_updates(app);
}

JobEnding run_job(const AppHandle& app, const DownloadWorkerSteps& steps, const DownloadJob& job, const fs::path& root)
{
    auto& state = *app.state;
    // The disk may have gone while the job waited.
    if (auto refused = refuse_disk_not_connected(state, job.slug, job.title, root); !refused) return refused.error();
    if (auto created = create_folder(root / PARTIAL_DOWNLOADS_FOLDER); !created)
        return AppError{"install_dir", "Can't write to the install folder: " + created.error().message, 0};

    auto part = partial_download_path(root, job.slug, job.build);
    auto downloaded = download_build(app, job, part);
    if (!downloaded) return downloaded.error();
    if (*downloaded != DownloadOutcome::Completed) return *downloaded;

    auto entry = patch_download_entry(state, job.slug, [](DownloadProgress& e) {
        e.phase = download_phase::INSTALLING;
        e.bps = 0;
    });
    if (entry) emit_download_progress(app, *entry);

    auto placed = install_on_blocking_pool(app, steps.install, job, part);
    if (!placed) return placed.error();
    if (!placed->record) return placed->record.error();
    record_installed(app, steps, *placed->record, part);
    return Installed{std::move(*placed->record), std::move(placed->root)};
}

bool is_outcome(const JobEnding& ending, DownloadOutcome outcome)
{
    const auto* held = std::get_if<DownloadOutcome>(&ending);
    return held && *held == outcome;
}

// Clears the active slot and settles the entry in one section, so a pause, resume or cancel
// of the page finds either the running job or its final state, never a gap between them. A
// job stopped by a pause that a cancel then reached is cancelled instead of queued again:
// cancel_download raises the flag under this same lock, so none slips in between.
std::optional<DownloadProgress> finish_job(AppState& state, DownloadJob& job, JobEnding& ending)
{
    std::lock_guard lock(state.downloads_mutex);
    auto& downloads = state.downloads;
    downloads.active.reset();
    downloads.active_part.clear();
    if (is_outcome(ending, DownloadOutcome::Paused) && job.control->cancelled) ending = DownloadOutcome::Cancelled;
    auto found = std::ranges::find(downloads.entries, job.slug, &DownloadProgress::slug);
    DownloadProgress* entry = found == downloads.entries.end() ? nullptr : &*found;
    std::optional<DownloadProgress> copy;

    if (std::holds_alternative<Installed>(ending)) {
        // Set in the same section that clears the active slot, so no one sees the worker idle
        // before what the installation left is gone.
        downloads.removing_leftovers = true;
        if (entry) {
            entry->phase = download_phase::DONE;
            entry->downloaded = entry->total;
            entry->bps = 0;
            entry->error.reset();
            copy = *entry;
        }
    } else if (const auto* error = std::get_if<AppError>(&ending)) {
        if (entry) {
            entry->phase = download_phase::ERROR;
            entry->error = readable_error_text(error->message);
            entry->bps = 0;
            copy = *entry;
        }
        return copy;
    } else if (is_outcome(ending, DownloadOutcome::Paused)) {
        // A resume or install that came while the pause was stopping the job wins: it runs on.
        if (entry) {
            entry->phase = job.control->paused ? download_phase::PAUSED : download_phase::QUEUED;
            entry->bps = 0;
            entry->error.reset();
            copy = *entry;
        }
        downloads.queue.push_front(std::move(job));
        return copy;
    } else if (entry) {
        entry->phase = download_phase::CANCELLED;
        entry->error.reset();
        copy = *entry;
    }
    // "done" and "cancelled" are the last reports of an entry: it leaves the list first.
    std::erase_if(downloads.entries, [&](const DownloadProgress& e) { return e.slug == job.slug; });
    return copy;
}

// Runs the removal of what installations left under the roots, then lowers the flag its caller
// raised, so the worker counts as busy until the removal is done.
void remove_leftovers(AppState& state, const std::function<void(const fs::path&)>& remove,
                      const std::vector<fs::path>& roots)
{
    for (const auto& root : roots) remove(root);
    std::lock_guard lock(state.downloads_mutex);
    state.downloads.removing_leftovers = false;
}

// A kill between placing a game and deleting its download leaves the whole download, which no
// job would take again. A game an update cut short keeps it for its repair.
void remove_downloads_of_installed_builds(AppState& state, const std::vector<fs::path>& roots)
{
    std::set<std::string> parts;
    {
        std::shared_lock lock(state.installed_mutex);
        for (const auto& [slug, record] : state.installed)
            parts.insert(slug + "-" + std::to_string(record.build_id) + ".part");
    }
    std::erase_if(parts, [&](const std::string& part) {
        auto record = installed_record(state, part.substr(0, part.rfind('-')));
        return !record || needs_repair(*record);
    });
    for (const auto& root : roots) remove_whole_downloads(root, parts);
}

}  // namespace

DownloadWorkerSteps default_download_worker_steps()
{
    return DownloadWorkerSteps{
        [](DiskFeatures& features, const fs::path& root, const std::string& slug, const std::string& title,
           const std::string& version, const nlohmann::json& build, const fs::path& part) {
            return install_build(features, root, slug, title, version, build, part);
        },
        emit_available_updates,
    };
}

JobRun run_next_download_job(const AppHandle& app, const DownloadWorkerSteps& steps)
{
    auto& state = *app.state;
    auto root = install_root(state);
    auto job = take_runnable_job(state, root);
    if (!job) return JobRun::NothingToRun;

    JobEnding ending = run_job(app, steps, *job, root);
    std::string slug = job->slug;
    nlohmann::json build = job->build;  // the job itself may go back into the queue
    auto last = finish_job(state, *job, ending);
    // The partial files go before the last report; this worker starts no other job meanwhile,
    // so no download writes to them. They lie under the root the job began with.
    if (is_outcome(ending, DownloadOutcome::Cancelled)) {
        delete_partial_download(root, slug, build);
        delete_partial_download(install_root(state), slug, build);
    }
    if (const auto* error = std::get_if<AppError>(&ending)) {
        // Only an archive shown to be bad would fail again: it goes with its marker. After any
        // other failure the download stays for a retry, unless the install used it up.
        if (error->code == "bad_archive") delete_partial_download(root, slug, build);
        else remove_marker_without_partial(partial_download_path(root, slug, build));
    }
    // A download kept while the install folder changed follows its game there.
    if (is_outcome(ending, DownloadOutcome::Paused) || std::holds_alternative<AppError>(ending))
        (void)move_partial_downloads(state, root, {}, partial_download_path(root, slug, build).filename());
    if (last) emit_download_progress(app, *last);

    if (const auto* installed = std::get_if<Installed>(&ending)) {
        if (stored_token(state)) app.runtime->spawn([app, slug] { add_to_library_task(app, slug); });
        // The game is already playable: its old build goes while the worker starts no other job.
        remove_leftovers(state, steps.remove_leftovers, {installed->root});
    }
    return JobRun::Ran;
}

void download_worker(const AppHandle& app, const DownloadWorkerSteps& steps, std::stop_token stop)
{
    while (!stop.stop_requested()) {
        if (run_next_download_job(app, steps) == JobRun::NothingToRun) app.state->download_wakeup.wait();
    }
}

void start_download_worker(const AppHandle& app)
{
    // Raised before the thread starts, so no one finds the worker idle before the leftovers of
    // the last run are gone.
    {
        std::lock_guard lock(app.state->downloads_mutex);
        app.state->downloads.removing_leftovers = true;
    }
    // A run killed during an update may have left the old build in an earlier install folder,
    // where the game still lies: every folder a game lies in is looked at, as it is now.
    auto roots = installation_roots(*app.state);
    app.runtime->spawn_dedicated([app, roots = std::move(roots)] {
        // Before the first job, so no download of this run is half-begun while its files are
        // looked at, and no installation of this run has begun while leftovers of the last go.
        finish_kept_download_move(*app.state, [&] {
            remove_orphan_partial_files(install_root(*app.state));
            remove_downloads_of_installed_builds(*app.state, roots);
        });
        auto steps = default_download_worker_steps();
        remove_leftovers(*app.state, steps.remove_leftovers, roots);
        download_worker(app, steps);
    });
}

void add_to_library_task(const AppHandle& app, const std::string& slug)
{
    (void)api_request(app, "PUT", "/library/" + slug);
}

}  // namespace tolvane
