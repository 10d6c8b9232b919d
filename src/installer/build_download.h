#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/http_client.h"
#include "installer/download_types.h"
#include "state/app_error.h"
#include "state/app_handle.h"

struct evp_md_ctx_st;

namespace tolvane {

// A running SHA-256; copyable, so a kept prefix's state can be handed on.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;

    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits of everything fed so far; the state stays usable.
    std::string hex() const;

private:
    evp_md_ctx_st* context_;
};

enum class DownloadOutcome { Completed, Paused, Cancelled };

// The bytes of a partial file and the digest over exactly them.
struct PartialHash {
    std::uint64_t count = 0;
    Sha256 digest;
};

// How far progress has been reported during one attempt.
struct ProgressMeter {
    std::uint64_t last_bytes = 0;
    double rate = 0;
    std::chrono::steady_clock::time_point last_time;
};

// Fetches the job's build into the partial file, continuing a partial file of the same build
// with a range request sent at once, while the kept part is read back from the disk and hashed,
// and checks its size and SHA-256. Reports "downloading" and "verifying" into the job's entry.
// Only the worker calls it.
Result<DownloadOutcome> download_build(const AppHandle& app, const DownloadJob& job,
                                       const std::filesystem::path& part_path);

// Reads the file from the start, in 1 MiB pieces, until its end or the first read error.
PartialHash hash_partial_file(const std::filesystem::path& path);

// Sets the entry to "downloading" with the count and a smoothed rate, at most every 150 ms.
// A total of 0 leaves the entry's total as it is.
void report_download_progress(ProgressMeter& meter, const AppHandle& app, std::string_view slug,
                              std::uint64_t count, std::uint64_t total);

// The host of a URL, lower-cased; nothing when the text is not a URL with a host.
std::optional<std::string> url_host(std::string_view url);

// "timed out", "can't connect" or "network error".
std::string network_error_text(const HttpError& error);

AppError checksum_mismatch_error();

}  // namespace tolvane
