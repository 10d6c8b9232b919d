#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "installer/download_types.h"
#include "state/app_error.h"
#include "state/app_handle.h"

// The downloads state: queued jobs, the active slot and the progress entries the page shows.
// Every operation takes AppState::downloads_mutex for short sections only, never across an
// emit, a disk operation or another lock.
namespace tolvane {

inline constexpr const char* DOWNLOAD_PROGRESS_EVENT = "dl://progress";
inline constexpr const char* PARTIAL_DOWNLOADS_FOLDER = ".downloads";

namespace download_phase {
inline constexpr const char* QUEUED = "queued";
inline constexpr const char* DOWNLOADING = "downloading";
inline constexpr const char* PAUSED = "paused";
inline constexpr const char* VERIFYING = "verifying";
inline constexpr const char* INSTALLING = "installing";
inline constexpr const char* DONE = "done";
inline constexpr const char* CANCELLED = "cancelled";
inline constexpr const char* ERROR = "error";
}  // namespace download_phase

// Queues the build of the game. Fails with "game_running" or "no_build". A build already
// queued is left in its place (and resumed when paused); a running download of the slug runs
// on, a pause that is stopping it undone; any other build of the slug replaces the queued one
// and its entry.
Result<void> enqueue_download(const AppHandle& app, const std::string& slug, const std::string& title,
                              const std::string& version, nlohmann::json build);

// The slug is the active download or has a queued job (paused ones included).
bool is_download_pending(AppState& state, std::string_view slug);

// The flags of the slug's active download, else of its first queued job.
std::shared_ptr<DownloadControl> download_control(AppState& state, std::string_view slug);

// Removes the slug's entries only when it is neither running nor queued, in one section, so
// a job queued meanwhile never loses its entry. Gives whether it removed them.
bool dismiss_download_entry(AppState& state, std::string_view slug);

// Changes the first entry of the slug under the downloads lock and gives a copy of it as
// changed, for the caller to emit after the lock is gone; nothing when the slug has no entry.
std::optional<DownloadProgress> patch_download_entry(AppState& state, std::string_view slug,
                                                     const std::function<void(DownloadProgress&)>& change);

// Cancels the slug: raises the running download's cancel flag, or drops its queued jobs, and
// deletes the slug's partial files (the running one goes when the download stops); reports
// the entry "cancelled" once more after removing it.
void cancel_download(const AppHandle& app, std::string_view slug);

// The entry as the compact "dl://progress" payload, keys in declared order.
nlohmann::ordered_json download_progress_json(const DownloadProgress& entry);

// Sends "dl://progress" to window "main"; failures are dropped.
void emit_download_progress(const AppHandle& app, const DownloadProgress& entry);

// The build's "id" when it is an integer that fits a signed 64-bit value.
std::optional<std::int64_t> build_id_of(const nlohmann::json& build);

// root/.downloads/{slug}-{id}.part, the id 0 when the build has none usable.
std::filesystem::path partial_download_path(const std::filesystem::path& root, std::string_view slug,
                                            const nlohmann::json& build);

// The resume marker beside a partial file: "{slug}-{id}.part.json".
std::filesystem::path partial_marker_path(const std::filesystem::path& part_path);

// Deletes the marker, then the partial file; every failure ignored.
void delete_partial_download(const std::filesystem::path& root, std::string_view slug, const nlohmann::json& build);

// Deletes every partial file and marker of the slug in the install root's download folder
// but those a queued (paused or not) or running job resumes from. No job of the slug starts
// meanwhile. Nothing outside the folder is reached and no link is followed.
void remove_partial_downloads(AppState& state, std::string_view slug);

// Deletes markers whose partial file is gone and partial files without their marker, which
// no download resumes from, and the temporaries of copies cut short. Only while no download runs.
void remove_orphan_partial_files(const std::filesystem::path& root);

// Deletes the whole downloads among the named partial files ("{slug}-{id}.part") with their
// markers, and the download folder when that empties it; a download cut short stays. Only while
// no download runs.
void remove_whole_downloads(const std::filesystem::path& root, const std::set<std::string>& parts);

// Deletes the marker when its partial file is gone.
void remove_marker_without_partial(const std::filesystem::path& part_path);

}  // namespace tolvane
