// Build download benchmark: one 1 GiB download with its SHA-256 check from the loopback
// server against its floor (the slower of "curl -o /dev/null" and one core of "openssl speed
// -evp sha256" for the same bytes) and against the tools hashing with "openssl dgst -sha256"
// (separately and piped; with sha256sum as extra rows), runs alternating; a resume of the missing last
// quarter with three quarters kept (warm and with the page cache dropped) against the whole
// download, a fresh download of the missing quarter and "curl -C - && openssl dgst"; peak
// memory and progress reports of the download.
// Usage: tolvane_download_bench [MiB] [rounds]
#include <fcntl.h>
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

// The route that serves `body` whole or, asked for a range, from its start on.
void serve(testing::LoopbackServer& server, const std::string& path, std::shared_ptr<const std::string> body,
           std::atomic<std::uint64_t>& served)
{
    server.on("GET", path, [body, &served](const testing::ReceivedRequest& request) {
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
}

// Writes what is dirty and empties the page cache, so the next run reads the disk (needs root).
bool drop_caches()
{
    ::sync();
    FILE* control = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (!control) return false;
    bool written = std::fputs("3\n", control) >= 0;
    return std::fclose(control) == 0 && written;
}

void read_through(const fs::path& path)
{
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return;
    std::string buffer(1 << 20, '\0');
    while (::read(descriptor, buffer.data(), buffer.size()) > 0) {
    }
    ::close(descriptor);
}

std::string single_quoted(const std::string& text)
{
    return "'" + text + "'";
}

int bench_download(std::size_t mebibytes, int rounds)
{
    std::size_t size = mebibytes * 1024 * 1024;
    std::size_t kept = size / 4 * 3;
    std::printf("building %zu MiB of data...\n", mebibytes);
    auto body = std::make_shared<const std::string>(testing::pattern_bytes(size));
    auto quarter = std::make_shared<const std::string>(body->substr(kept));
    auto digest = sha256_hex(*body);

    testing::LoopbackServer server;
    std::atomic<std::uint64_t> served{0};
    serve(server, "/build", body, served);
    serve(server, "/quarter", quarter, served);
    auto url = server.url("/build");

    testing::TempDir dir;
    auto part = partial_download_path(dir.path() / "local" / "games", "child", nlohmann::json{{"id", 42}});
    auto curl_file = dir.path() / "curl.bin";
    std::vector<std::string> ours = {TOLVANE_DOWNLOAD_CHILD, dir.path().string(), url, std::to_string(size), digest,
                                     "--real-clock"};
    // The missing quarter as a build of its own, downloaded into a folder of its own.
    auto quarter_root = dir.path() / "quarter";
    std::vector<std::string> ours_quarter = {TOLVANE_DOWNLOAD_CHILD, quarter_root.string(), server.url("/quarter"),
                                             std::to_string(quarter->size()), sha256_hex(*quarter), "--real-clock"};
    // The tools' ways to the same verified file; the digest, where there is one, is checked.
    struct Tool {
        std::string label;
        std::string command;
        bool prints_digest = true;
        std::vector<double> seconds;
    };
    std::string quoted_file = single_quoted(curl_file.string()), quoted_url = single_quoted(url);
    std::vector<Tool> tools = {
        {"curl && openssl dgst", "curl -so " + quoted_file + " " + quoted_url + " && openssl dgst -sha256 -r " + quoted_file},
        {"curl | tee | openssl dgst", "curl -s " + quoted_url + " | tee " + quoted_file + " | openssl dgst -sha256 -r"},
        {"curl && sha256sum", "curl -so " + quoted_file + " " + quoted_url + " && sha256sum " + quoted_file},
        {"curl | tee | sha256sum", "curl -s " + quoted_url + " | tee " + quoted_file + " | sha256sum"},
        {"curl -o /dev/null", "curl -so /dev/null " + quoted_url, false},
    };
    std::string curl_resume = "curl -C - -so " + quoted_file + " " + quoted_url + " && openssl dgst -sha256 -r " + quoted_file;

    std::vector<double> full, hash_floor;
    // The resume, warm and cold, and what it is set against in the same rounds.
    std::vector<double> resume_warm, quarter_fresh, curl_resume_warm, resume_cold, curl_resume_cold;
    std::uint64_t resume_fetched = 0;
    long peak_rss = 0;
    std::size_t most_events = 0;
    double events_seconds = 0;
    std::string failure;
    bool cold_measured = true;
    double load = 0;
    auto ran_ours = [&](const std::vector<std::string>& command, const char* what) {
        auto ran = run(command);
        if (!ran.output.starts_with("completed")) {
            std::printf("%s failed: %s\n", what, ran.output.c_str());
            failure = std::string(what) + " failed";
        }
        peak_rss = std::max(peak_rss, peak_of(ran.output));
        return ran;
    };
    auto ran_tool = [&](const std::string& command, bool prints_digest, const std::string& label) {
        auto ran = run({"bash", "-c", command});
        if (prints_digest && ran.output.substr(0, 64) != digest) {
            std::printf("%s: wrong digest\n", label.c_str());
            failure = label + " gave a wrong digest";
        }
        return ran.seconds;
    };
    // The partial files cut back to their first three quarters; the launcher's marker is kept.
    auto cut_back = [&] {
        std::error_code ignored;
        fs::resize_file(part, kept, ignored);
        fs::resize_file(curl_file, kept, ignored);
    };
    auto resume_ours = [&](std::vector<double>& seconds) {
        cut_back();
        served = 0;
        seconds.push_back(ran_ours(ours, "resume").seconds);
        resume_fetched = served;
    };
    auto resume_curl = [&](std::vector<double>& seconds) {
        cut_back();
        seconds.push_back(ran_tool(curl_resume, true, "curl -C - && openssl dgst"));
    };
    for (int round = 0; round < rounds && failure.empty(); ++round) {
        std::error_code ignored;
        load = std::max(load, bench::load_average());
        fs::remove_all(part.parent_path(), ignored);
        // The tools run before ours in odd rounds, so a slow spell of the machine hits both alike.
        auto run_tools = [&] {
            for (auto& tool : tools) {
                fs::remove(curl_file, ignored);
                tool.seconds.push_back(ran_tool(tool.command, tool.prints_digest, tool.label));
            }
            double hash_rate = bench::sha256_floor_bytes_per_second();
            hash_floor.push_back(hash_rate > 0 ? static_cast<double>(size) / hash_rate : 0);
        };
        if (round % 2 == 1) run_tools();
        auto download = ran_ours(ours, "download");
        full.push_back(download.seconds);
        auto events = std::stoul("0" + download.output.substr(std::min(download.output.size(),
                                                                       download.output.find("progress_events ") + 16)));
        if (events >= most_events) {
            most_events = events;
            events_seconds = download.seconds;
        }
        if (round % 2 == 0) run_tools();
        if (!failure.empty()) break;

        // Both partials hold the same first three quarters (the tools left the whole file).
        fs::copy_file(part, curl_file, fs::copy_options::overwrite_existing, ignored);
        // Warm: the kept part is in the page cache; each side goes first in turn.
        auto fresh_quarter = [&] {
            fs::remove_all(quarter_root, ignored);
            quarter_fresh.push_back(ran_ours(ours_quarter, "fresh download of the missing quarter").seconds);
        };
        if (round % 2 == 0) resume_ours(resume_warm), resume_curl(curl_resume_warm), fresh_quarter();
        else fresh_quarter(), resume_curl(curl_resume_warm), resume_ours(resume_warm);
        // Cold: the kept part read back from the disk, with this system's page cache dropped.
        // Under a virtual disk the host keeps a cache of its own, and the first read of bytes
        // written since costs far more than any later one: whichever side read first paid for
        // both. Both kept parts are read once before either side is timed.
        cut_back();
        if (cold_measured && drop_caches()) {
            for (const auto& kept_file : {part, curl_file}) read_through(kept_file);
        }
        for (int side = 0; side < 2 && cold_measured; ++side) {
            bool ours_now = (side == 0) == (round % 2 == 0);
            cut_back();
            if (!drop_caches()) {
                std::printf("the page cache could not be dropped (needs root): no cold figures\n");
                cold_measured = false;
                break;
            }
            if (ours_now) resume_ours(resume_cold);
            else resume_curl(curl_resume_cold);
        }
        std::printf("round %d: whole %.2f s; resume warm %.2f s, fresh quarter %.2f s, curl -C - warm %.2f s", round,
                    full.back(), resume_warm.back(), quarter_fresh.back(), curl_resume_warm.back());
        if (cold_measured) std::printf(", resume cold %.2f s, curl -C - cold %.2f s", resume_cold.back(), curl_resume_cold.back());
        std::printf("; load %.2f\n", bench::load_average());
    }

    std::string paired = " (median of " + std::to_string(rounds) + " paired rounds)";
    std::string sized = std::to_string(mebibytes) + " MiB" + paired;
    std::string resumed = "resume of a " + std::to_string(mebibytes) + " MiB download, " + std::to_string(kept >> 20) +
                          " MiB kept";
    if (!failure.empty()) {
        bench::print_failed_row("download + verify against its floor, " + sized, "-", "<= 1.30", failure);
        bench::print_failed_row(resumed + ", warm, against the whole download" + paired, "-", "<= 0.85", failure);
        bench::print_failed_row(resumed + ", warm, against curl -C - && openssl dgst" + paired, "-", "<= 0.80", failure);
        bench::print_failed_row(resumed + ", cold (caches dropped), against curl -C - && openssl dgst" + paired, "-", "<= 0.80", failure);
        bench::print_failed_row("download peak RSS", "64 MiB", "< 64 MiB", failure);
        return 1;
    }

    double ours_s = median(full), hash_floor_s = median(hash_floor);
    double transfer_floor_s = median(tools.back().seconds);
    bool floor_is_hashing = hash_floor_s >= transfer_floor_s;
    // The floor of each round: the slower of moving the bytes and hashing them on one core.
    std::vector<double> floors;
    for (std::size_t round = 0; round < full.size(); ++round)
        floors.push_back(std::max(tools.back().seconds[round], hash_floor[round]));
    double floor_s = median(floors), floor_ratio = bench::paired_ratio(full, floors);
    std::printf("machine: %s, %u cores, 1-minute load up to %.2f; size: %zu MiB, rounds: %d (medians)\n",
                bench::cpu_model().c_str(), std::thread::hardware_concurrency(), load, mebibytes, rounds);
    std::printf("download + verify (ours)      %7.3f s  %7.1f MiB/s\n", ours_s, mebibytes / ours_s);
    std::printf("one core of openssl speed     %7.3f s\n", hash_floor_s);
    for (const auto& tool : tools)
        std::printf("%-28s  %7.3f s  ours/this = %.2f\n", tool.label.c_str(), median(tool.seconds),
                    bench::paired_ratio(full, tool.seconds));
    std::printf("resume, warm                  %7.3f s  resume/whole = %.2f (goal <= 0.85)\n", median(resume_warm),
                bench::paired_ratio(resume_warm, full));
    std::printf("the resume fetched               %7.1f MiB\n", resume_fetched / 1048576.0);
    std::printf("peak RSS of the download      %7.1f MiB (goal < 64)\n", peak_rss / 1024.0);
    std::printf("progress reports              %zu in %.3f s: one per %.0f ms at most (goal >= 150 ms; plus verifying)\n",
                most_events, events_seconds, most_events > 1 ? events_seconds * 1000 / (most_events - 1) : 0.0);

    bench::print_row("download + verify against its floor, " + sized, bench::figure(ours_s, "s"),
                     bench::figure(floor_s, "s") + (floor_is_hashing ? " one core of openssl speed -evp sha256"
                                                                     : " curl -o /dev/null"),
                     floor_ratio, "<= 1.30", floor_ratio <= 1.30 ? bench::GoalMet::Yes : bench::GoalMet::No, load);
    for (const auto& tool : tools) {
        if (!tool.prints_digest) continue;
        double tool_s = median(tool.seconds);
        bench::print_row("download + verify against " + tool.label + ", " + sized, bench::figure(ours_s, "s"),
                         bench::figure(tool_s, "s") + " " + tool.label, bench::paired_ratio(full, tool.seconds), "-",
                         bench::GoalMet::NoGoal);
    }
    double resume_s = median(resume_warm);
    double whole_ratio = bench::paired_ratio(resume_warm, full);
    bench::print_row(resumed + ", warm, against the whole download" + paired, bench::figure(resume_s, "s"),
                     bench::figure(ours_s, "s") + " whole download", whole_ratio, "<= 0.85",
                     whole_ratio <= 0.85 ? bench::GoalMet::Yes : bench::GoalMet::No, load);
    // A resume hashes the whole file from the disk: on a link faster than one core hashes, hashing
    // the whole file is its floor, and the whole download's too.
    bench::print_row(resumed + ", warm, against its floor, hashing the whole file" + paired, bench::figure(resume_s, "s"),
                     bench::figure(hash_floor_s, "s") + " one core of openssl speed -evp sha256",
                     bench::paired_ratio(resume_warm, hash_floor), "-", bench::GoalMet::NoGoal);
    bench::print_row(resumed + ", warm, against a fresh download of the missing quarter" + paired, bench::figure(resume_s, "s"),
                     bench::figure(median(quarter_fresh), "s") + " fresh quarter",
                     bench::paired_ratio(resume_warm, quarter_fresh), "-", bench::GoalMet::NoGoal);
    double tools_ratio = bench::paired_ratio(resume_warm, curl_resume_warm);
    bench::print_row(resumed + ", warm, against curl -C - && openssl dgst" + paired, bench::figure(resume_s, "s"),
                     bench::figure(median(curl_resume_warm), "s") + " curl -C - && openssl dgst", tools_ratio, "<= 0.80",
                     tools_ratio <= 0.80 ? bench::GoalMet::Yes : bench::GoalMet::No, load);
    std::string cold_name = resumed + ", cold (caches dropped), against curl -C - && openssl dgst" + paired;
    if (cold_measured) {
        double cold_ratio = bench::paired_ratio(resume_cold, curl_resume_cold);
        bench::print_row(cold_name, bench::figure(median(resume_cold), "s"),
                         bench::figure(median(curl_resume_cold), "s") + " curl -C - && openssl dgst", cold_ratio,
                         "<= 0.80", cold_ratio <= 0.80 ? bench::GoalMet::Yes : bench::GoalMet::No, load);
    } else {
        bench::print_failed_row(cold_name, "curl -C - && openssl dgst", "<= 0.80", "caches not dropped: needs root");
    }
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
