// Build download benchmark: one 1 GiB download with its SHA-256 check from the loopback
// server, alternately against "curl -so f URL && sha256sum f" and "curl -s URL | tee f |
// sha256sum"; a resume of the last quarter; peak memory and progress reports of the download.
// Usage: tolvane_download_bench [MiB] [rounds]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_row.h"
#include "cache/response_cache.h"
#include "installer/download_queue.h"
#include "support/download_support.h"
#include "support/loopback_server.h"

extern char** environ;

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
    double seconds = 0;
    std::string output;
};

Run run(const std::vector<std::string>& arguments)
{
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    Run result;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

// The child's own peak ("peak_rss_kib N"): the spawning process's size would cloud wait4's.
long peak_of(const std::string& output)
{
    auto at = output.find("peak_rss_kib ");
    return at == std::string::npos ? 0 : std::stol(output.substr(at + 13));
}

double median(std::vector<double> values)
{
    std::ranges::sort(values);
    return values[values.size() / 2];
}

int bench_download(std::size_t mebibytes, int rounds)
{
    std::size_t size = mebibytes * 1024 * 1024;
    std::printf("building %zu MiB of data...\n", mebibytes);
    auto body = std::make_shared<const std::string>(testing::pattern_bytes(size));
    auto digest = sha256_hex(*body);

    testing::LoopbackServer server;
    std::atomic<std::uint64_t> served{0};
    server.on("GET", "/build", [body, &served](const testing::ReceivedRequest& request) {
        testing::LoopbackReply reply{.content_type = "application/octet-stream", .shared_body = body};
        served += body->size() - std::min<std::uint64_t>(testing::range_start(request).value_or(0), body->size());
        if (auto start = testing::range_start(request); start && *start < body->size()) {
            reply.status = 206;
            reply.shared_body_offset = *start;
            reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(*start) + "-" +
                                                            std::to_string(body->size() - 1) + "/" +
                                                            std::to_string(body->size()));
        }
        return reply;
    });
    auto url = server.url("/build");

    testing::TempDir dir;
    auto part = partial_download_path(dir.path() / "local" / "games", "child", nlohmann::json{{"id", 42}});
    auto curl_file = dir.path() / "curl.bin";
    std::vector<std::string> ours = {TOLVANE_DOWNLOAD_CHILD, dir.path().string(), url, std::to_string(size), digest,
                                     "--real-clock"};
    std::vector<std::string> curl_then_sum = {"bash", "-c", "curl -so '" + curl_file.string() + "' '" + url +
                                                                "' && sha256sum '" + curl_file.string() + "'"};
    std::vector<std::string> curl_tee_sum = {"bash", "-c", "curl -s '" + url + "' | tee '" + curl_file.string() +
                                                               "' | sha256sum"};

    std::vector<double> full, resume, separate, piped;
    std::uint64_t resume_fetched = 0;
    long peak_rss = 0;
    std::size_t most_events = 0;
    double events_seconds = 0;
    for (int round = 0; round < rounds; ++round) {
        std::error_code ignored;
        fs::remove_all(part.parent_path(), ignored);
        // The tools run before ours in odd rounds, so a slow spell of the machine hits both alike.
        auto run_tools = [&] {
            fs::remove(curl_file, ignored);
            auto first = run(curl_then_sum);
            if (first.output.substr(0, 64) != digest) std::printf("curl && sha256sum: wrong digest\n");
            separate.push_back(first.seconds);
            fs::remove(curl_file, ignored);
            auto second = run(curl_tee_sum);
            if (second.output.substr(0, 64) != digest) std::printf("curl | tee | sha256sum: wrong digest\n");
            piped.push_back(second.seconds);
            fs::remove(curl_file, ignored);
        };
        if (round % 2 == 1) run_tools();
        auto download = run(ours);
        if (!download.output.starts_with("completed")) {
            std::printf("download failed: %s\n", download.output.c_str());
            return 1;
        }
        full.push_back(download.seconds);
        peak_rss = std::max(peak_rss, peak_of(download.output));
        auto events = std::stoul(download.output.substr(download.output.find("progress_events ") + 16));
        if (events >= most_events) {
            most_events = events;
            events_seconds = download.seconds;
        }


        if (round % 2 == 0) run_tools();

        // The last quarter: the file cut back to three quarters, its marker kept.
        fs::resize_file(part, size / 4 * 3);
        served = 0;
        auto resumed = run(ours);
        resume_fetched = served;
        if (!resumed.output.starts_with("completed")) {
            std::printf("resume failed: %s\n", resumed.output.c_str());
            return 1;
        }
        resume.push_back(resumed.seconds);
        peak_rss = std::max(peak_rss, peak_of(resumed.output));
    }

    double ours_s = median(full), separate_s = median(separate), piped_s = median(piped), resume_s = median(resume);
    std::printf("cores: %u, size: %zu MiB, rounds: %d (medians)\n", std::thread::hardware_concurrency(), mebibytes, rounds);
    std::printf("download + verify (ours)      %7.3f s  %7.1f MiB/s\n", ours_s, mebibytes / ours_s);
    std::printf("curl -so f && sha256sum f     %7.3f s  ours/this = %.2f (goal <= 0.40)\n", separate_s, ours_s / separate_s);
    std::printf("curl | tee f | sha256sum      %7.3f s  ours/this = %.2f (goal <= 0.80)\n", piped_s, ours_s / piped_s);
    std::printf("resume of the last 25%%        %7.3f s  resume/full = %.2f (goal <= 0.50)\n", resume_s, resume_s / ours_s);
    std::printf("the resume fetched               %7.1f MiB\n", resume_fetched / 1048576.0);
    std::printf("peak RSS of the download      %7.1f MiB (goal < 64)\n", peak_rss / 1024.0);
    std::printf("progress reports              %zu in %.3f s: one per %.0f ms at most (goal >= 150 ms; plus verifying)\n",
                most_events, events_seconds, most_events > 1 ? events_seconds * 1000 / (most_events - 1) : 0.0);

    std::string sized = std::to_string(mebibytes) + " MiB (median of " + std::to_string(rounds) + ")";
    bench::print_row("download + verify, " + sized, bench::figure(ours_s, "s"),
                     bench::figure(separate_s, "s") + " curl && sha256sum", ours_s / separate_s, "<= 0.40",
                     ours_s / separate_s <= 0.40 ? bench::GoalMet::Yes : bench::GoalMet::No);
    bench::print_row("download + verify against curl | tee | sha256sum, " + sized, bench::figure(ours_s, "s"),
                     bench::figure(piped_s, "s") + " curl | tee | sha256sum", ours_s / piped_s, "<= 0.80",
                     ours_s / piped_s <= 0.80 ? bench::GoalMet::Yes : bench::GoalMet::No);
    bench::print_row("resume of the last quarter, against the whole download", bench::figure(resume_s, "s"),
                     bench::figure(ours_s, "s") + " whole", resume_s / ours_s, "<= 0.50",
                     resume_s / ours_s <= 0.50 ? bench::GoalMet::Yes : bench::GoalMet::No);
    bench::print_row("download peak RSS", bench::figure(peak_rss / 1024.0, "MiB"), "64 MiB", peak_rss / 1024.0 / 64.0,
                     "< 64 MiB", peak_rss / 1024.0 < 64 ? bench::GoalMet::Yes : bench::GoalMet::No);
    return 0;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv)
{
    std::size_t mebibytes = argc > 1 ? std::stoul(argv[1]) : 1024;
    int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    return tolvane::bench_download(mebibytes, rounds);
}
