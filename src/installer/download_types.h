#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane {

// The shared flags of one download, read by the running download before every chunk.
struct DownloadControl {
    std::atomic<bool> paused{false};
    std::atomic<bool> cancelled{false};
};

// One queued download.
struct DownloadJob {
    std::string slug;
    std::string title;
    std::string version;
    nlohmann::json build;
    std::shared_ptr<DownloadControl> control;
};

// One entry of the downloads list and the payload of "dl://progress".
struct DownloadProgress {
    std::string slug;
    std::string title;
    std::string version;
    std::string phase;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::uint64_t bps = 0;
    std::optional<std::string> error;
    bool update = false;
};

// The downloads state, behind AppState::downloads_mutex.
struct DownloadQueue {
    std::deque<DownloadJob> queue;
    std::optional<std::pair<std::string, std::shared_ptr<DownloadControl>>> active;
    // The partial file the active job writes, so a removal of partial files spares it.
    std::filesystem::path active_part;
    std::vector<DownloadProgress> entries;
    // Games whose partial files are being removed: their jobs wait until that is done.
    std::multiset<std::string, std::less<>> sweeping;
    // Moves of partial files into a new install folder under way: no job starts meanwhile.
    int moving_partials = 0;
    // While the worker removes what installations left: an updated game's old build once the
    // update was reported, and at its start what a run that ended meanwhile left.
    bool removing_leftovers = false;
};

}  // namespace tolvane
