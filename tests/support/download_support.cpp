/*
 * Helpers for download tests: reproducible byte patterns, whole-file reads and writes, and the
 * marker JSON a build's partial file carries. DownloadTest seeds the app state's download list
 * under its mutex. It lays out partial files with or without markers under the install root, and
 * reads back the events the test app recorded.
 */
#include "support/download_support.h"

#include <fstream>
#include <sstream>

#include "installer/download_queue.h"
#include "state/app_state.h"
#include "state/json_text.h"

namespace tolvane::testing {

namespace fs = std::filesystem;

std::string pattern_bytes(std::size_t size)
{
    // Each byte comes from one 32-bit xorshift step on a fixed seed. The same size therefore
    // always gives the same bytes, and a shorter result is a prefix of a longer one.
    std::string bytes(size, '\0');
    std::uint32_t value = 2463534242u;
    for (auto& byte : bytes) {
        value ^= value << 13;
        value ^= value >> 17;
        value ^= value << 5;
        byte = static_cast<char>(value);
    }
    return bytes;
}

std::string file_text(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text)
{
    // Missing parent folders are made first, and trunc drops any earlier content of the file.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string upper(std::string text)
{
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string marker_text_for(const nlohmann::json& build)
{
    nlohmann::ordered_json marker;
    marker["build_id"] = build.contains("id") ? nlohmann::ordered_json(build["id"]) : nlohmann::ordered_json(nullptr);
    // A build without "id" gives a null build_id, and one without "sha256" gives an empty digest.
    // The digest is lowercased, so "AB12" is stored as "ab12".
    std::string digest = build.contains("sha256") ? build["sha256"].get<std::string>() : "";
    for (auto& c : digest)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    marker["sha256"] = digest;
    // A missing size, or one json_as_u64 cannot read, becomes 0.
    marker["size"] = json_as_u64(build.value("size", nlohmann::json(0))).value_or(0);
    return dump_json(marker);
}

DownloadJob DownloadTest::queue_job(const std::string& slug, const nlohmann::json& build)
{
    DownloadJob job{slug, slug + " title", "1.0", build, std::make_shared<DownloadControl>()};
    std::lock_guard lock(state().downloads_mutex);
    // Any earlier entry of the same slug is dropped, so queueing a slug twice leaves a single
    // "queued" entry.
    std::erase_if(state().downloads.entries, [&](const DownloadProgress& entry) { return entry.slug == slug; });
    state().downloads.entries.push_back(
        DownloadProgress{slug, job.title, job.version, "queued", 0, 0, 0, std::nullopt, false});
    return job;
}

fs::path DownloadTest::part_of(const DownloadJob& job)
{
    auto part = partial_download_path(install_root(state()), job.slug, job.build);
    fs::create_directories(part.parent_path());
    return part;
}

void DownloadTest::keep_partial(const DownloadJob& job, const std::string& bytes, bool with_marker)
{
    auto part = part_of(job);
    write_text(part, bytes);
    std::error_code ignored;
    // The old marker goes first, so with_marker false leaves the partial file bare even if an
    // earlier call wrote a marker. An absent marker is not an error.
    fs::remove(partial_marker_path(part), ignored);
    if (with_marker) write_text(partial_marker_path(part), marker_text_for(job.build));
}

std::vector<nlohmann::json> DownloadTest::progress_events() const
{
    std::vector<nlohmann::json> payloads;
    for (const auto& event : test_app.events.events_named("dl://progress")) payloads.push_back(event.payload);
    return payloads;
}

std::vector<std::string> DownloadTest::event_names() const
{
    std::vector<std::string> names;
    for (const auto& event : test_app.events.events()) names.push_back(event.name);
    return names;
}

}  // namespace tolvane::testing
