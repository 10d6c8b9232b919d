#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "shell/services.h"
#include "updates/update_types.h"

// The launcher's self-updater: the release check at an https endpoint, the package download
// into the executable's folder, its minisign check, and the replacement of the executable.
// Errors are texts; the launcher's update code wraps them.
namespace tolvane {

// The key the build was configured with (empty when none).
std::string_view build_update_public_key();

// The largest launcher package accepted.
inline constexpr std::uint64_t MAX_LAUNCHER_PACKAGE_BYTES = 512ull * 1024 * 1024;
// The largest release answer accepted.
inline constexpr std::uint64_t MAX_RELEASE_ANSWER_BYTES = 1024 * 1024;

struct UpdaterConfig {
    // May hold "{{target}}", "{{arch}}" and "{{current_version}}".
    std::string endpoint;
    std::string current_version;
    std::chrono::milliseconds timeout{30'000};
    std::shared_ptr<HttpClient> http;
};

class Updater {
public:
    // One request to the endpoint: a release newer than the running version, or none.
    std::expected<std::optional<LauncherUpdate>, std::string> check() const;

private:
    friend std::expected<Updater, std::string> build_updater(UpdaterConfig config);
    explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
    UpdaterConfig config_;
};

// Refuses an endpoint that is not https.
std::expected<Updater, std::string> build_updater(UpdaterConfig config);

// A verified package waiting beside the executable it replaces; removed unless installed.
// While it exists a read-only descriptor holds an advisory lock on it, which tells a sweep of
// leftover packages that a running launcher still owns it.
class DownloadedPackage {
public:
    DownloadedPackage(std::filesystem::path file, std::filesystem::path target, int lock_descriptor)
        : file_(std::move(file)), target_(std::move(target)), lock_descriptor_(lock_descriptor)
    {
    }
    ~DownloadedPackage();
    DownloadedPackage(DownloadedPackage&& other) noexcept;
    DownloadedPackage& operator=(DownloadedPackage&&) = delete;
    DownloadedPackage(const DownloadedPackage&) = delete;
    DownloadedPackage& operator=(const DownloadedPackage&) = delete;

    const std::filesystem::path& file() const { return file_; }
    const std::filesystem::path& target() const { return target_; }
    // Forgets the file once it has been moved into place, and lets go of its lock.
    void release();

private:
    std::filesystem::path file_;
    std::filesystem::path target_;
    int lock_descriptor_;
};

// Removes the packages of interrupted updates (".{executable name}.update-" and 12 hex digits)
// from the executable's folder, except those a running launcher still holds locked.
void remove_stale_update_packages(const std::filesystem::path& executable);

// Called for each piece of the package: its length and the declared total, when known.
using PackageChunkHandler = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

// Streams the package into a new file in the executable's folder (mode 0700 while written,
// then 0755 and flushed) and checks its signature against the settings' key.
std::expected<DownloadedPackage, std::string> download_launcher_package(const UpdaterSettings& settings,
                                                                         HttpClient& http,
                                                                         const LauncherUpdate& update,
                                                                         const PackageChunkHandler& on_chunk);

// Moves the package over the executable in one rename, then runs the shell's clean-up.
std::expected<void, std::string> install_launcher_package(DownloadedPackage package, AppLifecycle& lifecycle);

}  // namespace tolvane
