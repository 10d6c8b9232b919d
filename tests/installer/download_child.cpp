// Runs one build download in a process of its own, so tests can kill it, limit its file
// size or fail its reads. Usage: download_child ROOT URL SIZE SHA256 [--real-clock]
// Prints "completed", "paused", "cancelled" or "error CODE MESSAGE"; with the real clock
// also "progress_events N" for the progress reports it sent and "peak_rss_kib N".
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <curl/curl.h>

#include "installer/build_download.h"
#include "installer/download_queue.h"
#include "state/app_state.h"
#include "support/test_support.h"

int main(int argc, char** argv)
{
    using namespace tolvane;
    bool real_clock = argc == 6 && std::string(argv[5]) == "--real-clock";
    if (argc != 5 && !real_clock) {
        std::fprintf(stderr, "usage: download_child ROOT URL SIZE SHA256 [--real-clock]\n");
        return 2;
    }
    // A file size limit then fails the write (EFBIG) instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
        testing::TestApp test_app(argv[1]);
        SystemClock system_clock;
        if (real_clock) test_app.app.clock = &system_clock;
        nlohmann::json build{{"id", 42}, {"size", std::stoull(argv[3])}, {"sha256", argv[4]}, {"download_url", argv[2]}};
        DownloadJob job{"child", "Child", "1", build, std::make_shared<DownloadControl>()};
        test_app.state().downloads.entries.push_back(DownloadProgress{"child", "Child", "1", "queued", 0, 0, 0, {}, false});
        auto part = partial_download_path(install_root(test_app.state()), job.slug, build);
        std::filesystem::create_directories(part.parent_path());
        auto outcome = download_build(test_app.app, job, part);
        if (!outcome) {
            std::printf("error %s %s\n", outcome.error().code.c_str(), outcome.error().message.c_str());
        } else {
            std::printf("%s\n", *outcome == DownloadOutcome::Completed ? "completed"
                                : *outcome == DownloadOutcome::Paused  ? "paused"
                                                                       : "cancelled");
        }
        if (real_clock) {
            std::printf("progress_events %zu\n", test_app.events.events_named("dl://progress").size());
            // VmHWM belongs to this program's own memory; getrusage would also count the
            // spawning process's size from before the exec.
            std::ifstream status("/proc/self/status");
            std::string line;
            while (std::getline(status, line))
                if (line.starts_with("VmHWM:")) std::printf("peak_rss_kib %ld\n", std::stol(line.substr(6)));
        }
        std::fflush(stdout);
    }
    curl_global_cleanup();
    return 0;
}
