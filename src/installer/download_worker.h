#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "installer/install_build.h"
#include "installer/install_registry.h"
#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

// The installation of a downloaded, verified build (install_build by default), with the
// launcher's memory of what its disks lack.
using InstallBuildStep = std::function<Result<InstallRecord>(
    DiskFeatures& features, const std::filesystem::path& root, const std::string& slug, const std::string& title,
    const std::string& version, const nlohmann::json& build, const std::filesystem::path& part)>;

// What the worker hands to other subsystems; tests replace them.
struct DownloadWorkerSteps {
    InstallBuildStep install;
    // Sends every stored game update on "updates://available".
    std::function<void(const AppHandle&)> announce_updates;
    // Removes what installations left under the root (remove_installation_leftovers by default).
    std::function<void(const std::filesystem::path& root)> remove_leftovers = remove_installation_leftovers;
};

// The steps of the running launcher.
DownloadWorkerSteps default_download_worker_steps();

enum class JobRun { Ran, NothingToRun };

// Takes the first queued job that is not paused and runs it to its end: download, verify,
// install, record, and after the last report the removal of what the installation left (an
// updated game's old build). NothingToRun when no job can run.
JobRun run_next_download_job(const AppHandle& app, const DownloadWorkerSteps& steps);

// Runs jobs one after another, waiting on the wake-up signal while none can run, until the
// stop is requested (and the signal raised); without a stop it never returns.
void download_worker(const AppHandle& app, const DownloadWorkerSteps& steps, std::stop_token stop = {});

// Starts the one download worker on a thread of its own, for the life of the process.
void start_download_worker(const AppHandle& app);

// PUT "/library/{slug}"; answer and error are dropped.
void add_to_library_task(const AppHandle& app, const std::string& slug);

}  // namespace tolvane
