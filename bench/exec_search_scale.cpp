// The executable search's part of bench/exec_search_scale_bench.py, as a program of its own so
// that the search's peak RSS is a fresh process's. Usage:
//   tolvane_exec_search_scale install ROOT ARCHIVE   installs the tar.gz as ROOT/game, prints its exec
//   tolvane_exec_search_scale search FOLDER [HINT]   prints the search's milliseconds, its exec and
//                                                    the process's peak RSS in KiB
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "installer/choose_exec.h"
#include "installer/install_build.h"

// VmHWM rather than getrusage: the kernel carries the peak of the process image before exec (here
// the benchmark's Python) into ru_maxrss.
long peak_rss_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    using namespace tolvane;
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "install" && argc == 4) {
        auto record = install_build(argv[2], "game", "Game", "1", nlohmann::json{{"id", 1}, {"kind", "tar.gz"}},
                                    fs::path(argv[3]));
        if (!record) {
            std::fprintf(stderr, "install failed: %s\n", record.error().message.c_str());
            return 1;
        }
        std::printf("%s\n", record->exec.c_str());
        return 0;
    }
    if (mode == "search" && (argc == 3 || argc == 4)) {
        auto start = std::chrono::steady_clock::now();
        std::string exec = choose_exec(argv[2], "tar.gz", "game.bin", argc == 4 ? argv[3] : "").value_or("");
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("%.3f\n%s\n%ld\n", ms, exec.c_str(), peak_rss_kib());
        return 0;
    }
    std::fprintf(stderr, "usage: %s install ROOT ARCHIVE | search FOLDER [HINT]\n", argv[0]);
    return 2;
}
