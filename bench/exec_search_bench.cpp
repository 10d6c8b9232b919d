// Executable search over hostile link archives: a tar.gz (made by tar) holding N links to "."
// and one to "/", one data file (the installer refuses an archive of links alone) and no
// executable, so the search runs to its end. Each archive is installed
// in a child process of its own; the row gives the time of the search in that child and the
// child's peak RSS. Usage: tolvane_exec_search_bench [work folder]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_row.h"
#include "installer/choose_exec.h"
#include "installer/install_build.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool make_archive(const fs::path& work, int links, const fs::path& part)
{
    fs::path source = work / ("source-" + std::to_string(links));
    fs::remove_all(source);
    fs::create_directories(source);
    for (int number = 0; number < links; ++number) fs::create_symlink(".", source / ("l" + std::to_string(number)));
    fs::create_symlink("/", source / "root");
    std::ofstream(source / "data.pak") << "data";
    fs::permissions(source / "data.pak", fs::perms(0644));
    std::string command = "tar czf '" + part.string() + "' -C '" + source.string() + "' .";
    return std::system(command.c_str()) == 0;
}

struct Run {
    double search_ms = -1;
    long peak_rss_kib = 0;
};

// The child installs the archive and times the search again over the installed folder; it
// answers the milliseconds through its pipe.
Run run_in_child(const fs::path& work, const fs::path& part)
{
    int answer[2];
    if (::pipe(answer) != 0) return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        fs::path root = work / "root";
        fs::remove_all(root);
        auto record = install_build(root, "links", "Links", "1", nlohmann::json{{"id", 1}, {"kind", "tar.gz"}}, part);
        if (!record) ::_exit(1);
        auto start = Clock::now();
        auto exec = choose_exec(root / "links", "tar.gz", "links.bin", "");
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!exec || !exec->empty() || !record->exec.empty()) ::_exit(2);  // nothing may be found outside
        (void)::write(answer[1], &ms, sizeof ms);
        ::_exit(0);
    }
    ::close(answer[1]);
    Run run;
    double ms = -1;
    if (::read(answer[0], &ms, sizeof ms) == sizeof ms) run.search_ms = ms;
    ::close(answer[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.search_ms = -1;
    run.peak_rss_kib = usage.ru_maxrss;
    return run;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    using namespace tolvane;
    fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("tolvane-exec-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    int failures = 0;
    for (int links : {14, 24}) {
        fs::path part = work / ("links-" + std::to_string(links) + ".tar.gz");
        if (!make_archive(work, links, part)) {
            bench::print_failed_row("exec search, " + std::to_string(links) + " links", "-", "< 1 s",
                                    "the archive could not be made");
            return 1;
        }
        Run run = run_in_child(work, part);
        std::string name = "exec search, " + std::to_string(links) + " links to \".\" and one to \"/\"";
        if (run.search_ms < 0) {
            std::printf("%s: the install failed or found an executable\n", name.c_str());
            bench::print_failed_row(name, "-", "< 1 s", "the install failed");
            bench::print_failed_row(name + ", install peak RSS", "-", "< 64 MiB", "the install failed");
            ++failures;
            continue;
        }
        std::printf("%s: archive %ju bytes\n", name.c_str(), static_cast<std::uintmax_t>(fs::file_size(part)));
        bench::print_row(name, bench::figure(run.search_ms, "ms"), "-", run.search_ms / 1000.0, "< 1 s",
                         run.search_ms < 1000 ? bench::GoalMet::Yes : bench::GoalMet::No);
        double mib = run.peak_rss_kib / 1024.0;
        bench::print_row(name + ", install peak RSS", bench::figure(mib, "MiB"), "-", mib / 64.0, "< 64 MiB",
                         mib < 64 ? bench::GoalMet::Yes : bench::GoalMet::No);
    }
    if (argc <= 1) fs::remove_all(work);
    return failures == 0 ? 0 : 1;
}
