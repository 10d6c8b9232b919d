#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer/download_types.h"
#include "support/test_support.h"

namespace tolvane::testing {

// Bytes that differ at every offset of a short period, so a misplaced piece shows.
std::string pattern_bytes(std::size_t size);

std::string file_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);
std::string upper(std::string text);

// The marker a build's partial file carries: {"build_id","sha256","size"}.
std::string marker_text_for(const nlohmann::json& build);

// An application over a temporary folder, for the download, queue and worker tests.
class DownloadTest : public ::testing::Test {
protected:
    AppState& state() { return test_app.state(); }
    const AppHandle& app() { return test_app.app; }

    // A job as the worker holds it, with a "queued" entry in the list.
    DownloadJob queue_job(const std::string& slug, const nlohmann::json& build);
    // The job's partial file; its folder exists.
    std::filesystem::path part_of(const DownloadJob& job);
    // Leaves a partial file of the job, with the build's own marker unless told otherwise.
    void keep_partial(const DownloadJob& job, const std::string& bytes, bool with_marker = true);

    std::vector<nlohmann::json> progress_events() const;
    std::vector<std::string> event_names() const;
    void clear_events() { test_app.events.clear(); }

    TempDir dir;
    TestApp test_app{dir.path()};
};

}  // namespace tolvane::testing
