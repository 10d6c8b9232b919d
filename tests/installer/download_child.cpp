// Runs one build download in a process of its own, so tests can kill it, limit its file
// size or fail its reads. Usage: download_child ROOT URL SIZE SHA256
// Prints "completed", "paused", "cancelled" or "error CODE MESSAGE".
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include <curl/curl.h>

#include "installer/build_download.h"
#include "installer/download_queue.h"
#include "support/test_support.h"

int main(int argc, char** argv)
{
    using namespace tolvane;
    if (argc != 5) {
        std::fprintf(stderr, "usage: download_child ROOT URL SIZE SHA256\n");
        return 2;
    }
    // A file size limit then fails the write (EFBIG) instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
        testing::TestApp test_app(argv[1]);
        nlohmann::json build{{"id", 42}, {"size", std::stoull(argv[3])}, {"sha256", argv[4]}, {"download_url", argv[2]}};
        DownloadJob job{"child", "Child", "1", build, std::make_shared<DownloadControl>()};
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
        std::fflush(stdout);
    }
    curl_global_cleanup();
    return 0;
}
