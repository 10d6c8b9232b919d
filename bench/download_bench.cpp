// Build download benchmark: one 1 GiB download with its SHA-256 check from the loopback
// server against its floor (the slower of "curl -o /dev/null" and one core of "openssl speed
// -evp sha256" for the same bytes) and against the tools hashing with "openssl dgst -sha256"
// (separately and piped; with sha256sum as extra rows), runs alternating; a resume of the last
// quarter; peak memory and progress reports of the download.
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
#include "floors.h"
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

using bench::median;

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
    // The tools' ways to the same verified file; the digest, where there is one, is checked.
    struct Tool {
        std::string label;
        std::string command;
        bool prints_digest = true;
        std::vector<double> seconds;
    };
    std::string quoted_file = "'" + curl_file.string() + "'", quoted_url = "'" + url + "'";
    std::vector<Tool> tools = {
        {"curl && openssl dgst", "curl -so " + quoted_file + " " + quoted_url + " && openssl dgst -sha256 -r " + quoted_file},
        {"curl | tee | openssl dgst", "curl -s " + quoted_url + " | tee " + quoted_file + " | openssl dgst -sha256 -r"},
        {"curl && sha256sum", "curl -so " + quoted_file + " " + quoted_url + " && sha256sum " + quoted_file},
        {"curl | tee | sha256sum", "curl -s " + quoted_url + " | tee " + quoted_file + " | sha256sum"},
        {"curl -o /dev/null", "curl -so /dev/null " + quoted_url, false},
    };
    std::vector<double> full, resume, hash_floor;
    std::uint64_t resume_fetched = 0;
    long peak_rss = 0;
    std::size_t most_events = 0;
    double events_seconds = 0;
    for (int round = 0; round < rounds; ++round) {
        std::error_code ignored;
        fs::remove_all(part.parent_path(), ignored);
        // The tools run before ours in odd rounds, so a slow spell of the machine hits both alike.
        auto run_tools = [&] {
            for (auto& tool : tools) {
                fs::remove(curl_file, ignored);
                auto ran = run({"bash", "-c", tool.command});
                if (tool.prints_digest && ran.output.substr(0, 64) != digest)
                    std::printf("%s: wrong digest\n", tool.label.c_str());
                tool.seconds.push_back(ran.seconds);
            }
            fs::remove(curl_file, ignored);
            double hash_rate = bench::sha256_floor_bytes_per_second();
            hash_floor.push_back(hash_rate > 0 ? static_cast<double>(size) / hash_rate : 0);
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

    double ours_s = median(full), resume_s = median(resume), hash_floor_s = median(hash_floor);
    double transfer_floor_s = median(tools.back().seconds);
    double floor_s = std::max(transfer_floor_s, hash_floor_s);
    std::printf("cores: %u, size: %zu MiB, rounds: %d (medians)\n", std::thread::hardware_concurrency(), mebibytes, rounds);
    std::printf("download + verify (ours)      %7.3f s  %7.1f MiB/s\n", ours_s, mebibytes / ours_s);
    std::printf("one core of openssl speed     %7.3f s\n", hash_floor_s);
    for (const auto& tool : tools)
        std::printf("%-28s  %7.3f s  ours/this = %.2f\n", tool.label.c_str(), median(tool.seconds), ours_s / median(tool.seconds));
    std::printf("resume of the last 25%%        %7.3f s  resume/full = %.2f (goal <= 0.50)\n", resume_s, resume_s / ours_s);
    std::printf("the resume fetched               %7.1f MiB\n", resume_fetched / 1048576.0);
    std::printf("peak RSS of the download      %7.1f MiB (goal < 64)\n", peak_rss / 1024.0);
    std::printf("progress reports              %zu in %.3f s: one per %.0f ms at most (goal >= 150 ms; plus verifying)\n",
                most_events, events_seconds, most_events > 1 ? events_seconds * 1000 / (most_events - 1) : 0.0);

    std::string sized = std::to_string(mebibytes) + " MiB (median of " + std::to_string(rounds) + ")";
    bool floor_is_hashing = hash_floor_s >= transfer_floor_s;
    bench::print_row("download + verify against its floor, " + sized, bench::figure(ours_s, "s"),
                     bench::figure(floor_s, "s") + (floor_is_hashing ? " one core of openssl speed -evp sha256"
                                                                     : " curl -o /dev/null"),
                     ours_s / floor_s, "<= 1.30", ours_s / floor_s <= 1.30 ? bench::GoalMet::Yes : bench::GoalMet::No);
    for (const auto& tool : tools) {
        if (!tool.prints_digest) continue;
        double tool_s = median(tool.seconds);
        bench::print_row("download + verify against " + tool.label + ", " + sized, bench::figure(ours_s, "s"),
                         bench::figure(tool_s, "s") + " " + tool.label, ours_s / tool_s, "-", bench::GoalMet::NoGoal);
    }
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
