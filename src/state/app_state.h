#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/preloaded_answer.h"
#include "fixtures/fixture_state.h"
#include "installer/disk/disk_features.h"
#include "installer/download_types.h"
#include "installer/game_operation_guard.h"
#include "installer/install_record.h"
#include "runtime/wakeup_signal.h"
#include "state/settings.h"
#include "updates/update_types.h"

namespace tolvane {

class HttpClient;

// A process that keeps a game running: it is the one the launcher started, or it uses the game's files.
struct GameProcessInUse {
    std::string slug;
    int pid = 0;
    std::uint64_t start_ticks = 0;
};

// The one shared state record, built once by setup. Every mutable field has its own guard;
// the folders, clients, api_env and fixtures_dir never change after setup.
struct AppState {
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    std::filesystem::path local_dir;
    std::filesystem::path default_install_dir;

    mutable std::shared_mutex settings_mutex;
    Settings settings;

    // Also held across the file step of set_auth, so file and memory never disagree.
    mutable std::shared_mutex auth_mutex;
    std::optional<Auth> auth;

    std::shared_ptr<HttpClient> http;
    std::shared_ptr<HttpClient> download_http;

    std::optional<std::string> api_env;
    std::optional<std::filesystem::path> fixtures_dir;

    std::mutex fixture_state_mutex;
    FixtureState fixture_state;

    mutable std::shared_mutex installed_mutex;
    std::map<std::string, InstallRecord> installed;
    // Entries of "installs.json" whose folder could not be read at start (a disk not mounted, a
    // relative path): no installed games, but written back as they were, so none is lost.
    std::map<std::string, std::string> unreadable_installs;
    // Serialises snapshot-and-write of "installs.json", so an older snapshot never lands last.
    std::mutex installs_index_write_mutex;
    // The index as this process last wrote it (or found it at start), under the mutex above:
    // what differs from it is this process's to write, the rest another launcher's to keep.
    std::map<std::string, std::string> installs_index_written;

    // What each file system the launcher wrote on was found to lack, for this run.
    DiskFeatures disk_features;

    std::mutex downloads_mutex;
    DownloadQueue downloads;
    // Held for the whole move of kept downloads between install folders, and by a change of the
    // install folder from before its move until it is saved: one such move at a time.
    std::mutex kept_download_move_mutex;
    // Held by a settings change from reading the install folder it changes until it is saved.
    std::mutex install_folder_change_mutex;
    WakeupSignal download_wakeup;

    // Placing a build, verifying and uninstalling take turns per game.
    GameOperationGuard game_operations;

    mutable std::mutex running_games_mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> running_games;
    // Sessions of game processes (by the pid of their first process) that a thread of this
    // launcher watches, under running_games_mutex, so none is watched twice.
    std::set<int> watched_game_sessions;
    // The processes that kept each watched game running at its watch's last look, by the pid
    // of the game's first process, under running_games_mutex: a refusal names one of them.
    std::map<int, std::vector<GameProcessInUse>> game_processes_in_use;
    // Looks through /proc for a game's processes since start, which only a game's start and
    // the ends of processes it uses should cause.
    std::atomic<std::uint64_t> process_scans{0};

    std::mutex available_updates_mutex;
    std::map<std::string, AvailableUpdate> available_updates;

    std::mutex deferred_updates_mutex;
    std::set<std::string> deferred_updates;

    std::mutex pending_deeplinks_mutex;
    std::vector<nlohmann::json> pending_deeplinks;

    std::mutex pending_launcher_update_mutex;
    std::optional<LauncherUpdate> pending_launcher_update;

    // One lock for every read-change-write of "pending-playtime.json"; never held across a network call.
    std::mutex pending_playtime_mutex;
    // Held for a whole play-time flush, network calls included, so two flushes never report
    // the same seconds; session ends take only pending_playtime_mutex and are never held up.
    std::mutex playtime_flush_mutex;

    // The cached answers the first snapshot shows, read on the blocking pool during start-up
    // so the page's first call does not parse megabytes on the main thread. Taken once.
    std::mutex preloaded_answers_mutex;
    std::optional<std::future<std::map<std::string, PreloadedAnswer>>> preloaded_answers;

    std::atomic<std::uint64_t> device_generation{0};
    std::atomic<bool> ui_ready{false};
};

// The install root: settings' install_dir trimmed and made lexically normal when it is an
// absolute path, else default_install_dir (a relative one would move with the working folder).
std::filesystem::path install_root(const AppState& state);

// The install root an install_dir setting of that text gives.
std::filesystem::path install_root_for(const AppState& state, std::string_view install_dir);

// The API base: api_env, else the api_base setting when not empty, else the built-in base.
std::string effective_api_base(const AppState& state);

// A copy of the stored sign-in's token, or none.
std::optional<std::string> stored_token(const AppState& state);

// A copy of the stored user, or null when signed out.
nlohmann::json stored_user(const AppState& state);

// Whether this launcher counts the game as running (exact slug); is_game_running also asks the
// records of other launchers on this home.
bool is_running(const AppState& state, const std::string& slug);

}  // namespace tolvane
