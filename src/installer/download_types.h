#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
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
    std::vector<DownloadProgress> entries;
};

// One game update as the store's update check sent it: {"slug", "build", "to"}.
using AvailableUpdate = nlohmann::json;

// The launcher update found by the last check, kept until it is installed.
struct LauncherUpdate {
    std::string version;
    std::string current;
    std::string notes;
    std::optional<std::string> date;  // the release's date as LauncherUpdateInfo writes it
    std::string url;
    std::string signature;  // Base64 of the package's minisign signature file
};

}  // namespace tolvane
