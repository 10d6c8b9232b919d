// Installation benchmark: our installation of a zip and a tar.gz game (extract, executable
// search, manifest, placement) against the tools' pipeline (unzip or tar, then "openssl dgst
// -sha256" of every file; sha256sum as an extra row), and our file hashing against "openssl dgst
// -sha256" and against one core of "openssl speed -evp sha256". Runs alternate in one process
// run. Usage: tolvane_install_bench [size in MiB, default 1024] [work folder] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_row.h"
#include "floors.h"
#include "installer/install_build.h"
#include "installer/manifest.h"

// The process environment, handed to posix_spawn so the shell child sees the same variables as the
// benchmark.
extern char** environ;

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The outcome of one timed child process, whether a shell command or our installation.
struct Run {
    // Wall time from the caller's start point until the child was reaped, so it includes the spawn
    // or fork itself.
    double seconds = 0;
    // Taken from ru_maxrss, which Linux reports in KiB.
    long peak_rss_kib = 0;
    // True only when the child exited normally with status 0; a crash or a signal leaves it false.
    bool ok = false;
};

// Text-like bytes that compress well, or random bytes that do not.
std::string make_bytes(std::size_t size, bool compressible, std::mt19937_64& random)
{
    // The string starts zero-filled at full length; each branch then overwrites it in place.
    std::string bytes(size, '\0');
    if (compressible) {
        static const std::string words[] = {"lantern ", "ember ", "tile ", "sprite ", "vertex ", "shader\n", "0.125 "};
        std::size_t filled = 0;
        while (filled < size) {
            // One of the seven words, chosen by random() % 7; the small vocabulary is what makes
            // the text compress well.
            const std::string& word = words[random() % 7];
            // The last word is cut to fit: with size 10, "lantern " fills 8 bytes and a following
            // "ember " contributes only "em".
            std::size_t piece = std::min(word.size(), size - filled);
            bytes.replace(filled, piece, word, 0, piece);
            filled += piece;
        }
    } else {
        // Eight random bytes per step; when size is not a multiple of 8, the last size % 8 bytes
        // stay zero (size 20 gives 16 random bytes and 4 zeros).
        for (std::size_t index = 0; index + 8 <= size; index += 8) {
            std::uint64_t value = random();
            bytes.replace(index, 8, reinterpret_cast<const char*>(&value), 8);
        }
    }
    return bytes;
}

// Creates the parent folders, writes the bytes, then sets the mode explicitly, so the final
// permissions do not depend on the umask.
void write_bytes(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0644))
{
    fs::create_directories(path.parent_path());
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    fs::permissions(path, mode);
}

// A quarter of the bytes in thousands of small files, the rest in four large ones; half of
// all bytes compressible.
std::vector<fs::path> make_game(const fs::path& source, std::uint64_t total)
{
    // A fixed seed, so every run builds byte-identical games and the packed archives are
    // comparable between runs.
    std::mt19937_64 random(42);
    std::vector<fs::path> large;
    // The executable launcher; run_install counts an installation as successful only if
    // install_build reports this path as its exec.
    write_bytes(source / "bin/game", "#!/bin/sh\necho playing\n", fs::perms(0755));
    // The small files stop once at least a quarter of the total is written, so the last one can
    // overshoot by up to about 65 KiB.
    std::uint64_t small_budget = total / 4;
    std::uint64_t written = 0;
    for (int index = 0; written < small_budget; ++index) {
        // Between 1024 and 66,559 bytes.
        std::size_t size = 1024 + random() % (64 * 1024);
        // 200 files per pack folder and 50 per sub folder, cycling through four subs: index 250
        // lands in pack-1/sub-1/asset-250.dat.
        fs::path path = source / "assets" / ("pack-" + std::to_string(index / 200)) /
                        ("sub-" + std::to_string(index / 50 % 4)) / ("asset-" + std::to_string(index) + ".dat");
        // Even-numbered files are compressible and odd ones random, so about half of the small
        // bytes compress.
        write_bytes(path, make_bytes(size, index % 2 == 0, random));
        written += size;
    }
    // The rest is split evenly over four archives; integer division drops up to 3 bytes, so the
    // game can be a few bytes short of total.
    std::uint64_t large_size = (total - written) / 4;
    for (int index = 0; index < 4; ++index) {
        fs::path path = source / "data" / ("archive-" + std::to_string(index) + ".pak");
        std::string bytes;
        // Written in 64 MiB pieces so generation itself stays small.
        FILE* file = (fs::create_directories(path.parent_path()), std::fopen(path.c_str(), "wb"));
        for (std::uint64_t done = 0; done < large_size;) {
            std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(64ull << 20, large_size - done));
            // Archives 0 and 2 get text-like bytes, 1 and 3 random ones, keeping the
            // half-compressible split for the large bytes.
            bytes = make_bytes(piece, index % 2 == 0, random);
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            done += piece;
        }
        std::fclose(file);
        // The large archive paths are returned because main hashes exactly these files in its
        // hashing comparison.
        large.push_back(path);
    }
    return large;
}

// Waits for the child started at `start`: its time, its own peak memory, whether it succeeded.
Run wait_for_child(pid_t child, Clock::time_point start)
{
    Run run;
    int status = 0;
    // wait4 fills this with the usage of that one child, so ru_maxrss is the child's own peak and
    // not the benchmark's.
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.peak_rss_kib = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

Run run_command(const std::string& command)
{
    // Runs through /bin/sh -c so commands can use pipes, redirections and &&.
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    auto start = Clock::now();
    pid_t child = 0;
    // A failed spawn returns a default Run whose ok is false, so the round is counted as failed.
    if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return Run{};
    return wait_for_child(child, start);
}

// Our installation in a child process, so its peak memory is its own.
Run run_install(const fs::path& root, const fs::path& part, const std::string& kind)
{
    auto start = Clock::now();
    // fork gives the installation its own process, so wait4 reports only its memory and the
    // generation buffers do not count against the RSS goal.
    pid_t child = ::fork();
    if (child == 0) {
        // The child's exit status carries the result: 0 only when a record came back and its exec
        // is bin/game; _exit skips atexit handlers and stdio flushing inherited from the parent.
        auto record = install_build(root, "bench", "Bench", "1", nlohmann::json{{"id", 1}, {"kind", kind}}, part);
        ::_exit(record && record->exec == "bin/game" ? 0 : 1);
    }
    return wait_for_child(child, start);
}

using bench::median;

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv)
{
    using namespace tolvane;
    // The game size in MiB, the work folder and the round count come from the shared argument
    // parser, under the given folder name.
    auto [mib, work, rounds] = bench::game_arguments(argc, argv, "tolvane-install-bench");
    fs::remove_all(work);
    fs::path source = work / "source";
    std::printf("cores: %u, game: %llu MiB, rounds: %d\n", std::thread::hardware_concurrency(),
                static_cast<unsigned long long>(mib), rounds);

    // mib << 20 converts MiB to bytes.
    auto large = make_game(source, mib << 20);
    std::string quoted_source = "'" + source.string() + "'";
    // zip runs from inside the source folder with "." so that both archives hold the same relative
    // paths.
    run_command("cd " + quoted_source + " && zip -q -r '" + (work / "game.zip").string() + "' .");
    run_command("tar czf '" + (work / "game.tar.gz").string() + "' -C " + quoted_source + " .");
    // The packed sizes are printed so the compression ratio behind each timing is visible.
    std::printf("packed: zip %.0f MiB, tar.gz %.0f MiB\n", fs::file_size(work / "game.zip") / 1048576.0,
                fs::file_size(work / "game.tar.gz") / 1048576.0);

    // kind is passed to install_build, part is the archive, and tool is an extract command prefix
    // to which the quoted destination folder is appended.
    struct Format {
        std::string kind;
        fs::path part;
        std::string tool;
    };
    std::vector<Format> formats = {
        {"zip", work / "game.zip", "unzip -q '" + (work / "game.zip").string() + "' -d "},
        {"tar.gz", work / "game.tar.gz", "tar xzf '" + (work / "game.tar.gz").string() + "' -C "},
    };
    fs::path root = work / "root";
    fs::path tool_folder = work / "tool";
    for (const auto& format : formats) {
        std::vector<double> ours, tools, coreutils;
        long our_rss = 0;
        bool all_ok = true;
        double load = 0;
        for (int round = 0; round < rounds; ++round) {
            load = std::max(load, bench::load_average());
            std::string folder = "'" + tool_folder.string() + "'";
            // The tools' pipeline extracts, then hashes every regular file through find -print0
            // and xargs -0, so names with spaces survive; the folder is emptied before and after
            // each run so it starts clean and two copies never sit on disk.
            auto run_tools = [&](const std::string& hasher) {
                fs::remove_all(tool_folder);
                fs::create_directories(tool_folder);
                Run theirs = run_command(format.tool + folder + " && find " + folder + " -type f -print0 | xargs -0 " +
                                         hasher + " > /dev/null");
                fs::remove_all(tool_folder);
                return theirs;
            };
            Run mine, theirs, theirs_coreutils;
            // Alternating order: a slow spell of the machine hits both sides alike.
            if (round % 2 == 1) {
                theirs = run_tools("openssl dgst -sha256");
                theirs_coreutils = run_tools("sha256sum");
            }
            // The install root is emptied before each of our runs so every installation starts
            // from nothing.
            fs::remove_all(root);
            fs::create_directories(root);
            mine = run_install(root, format.part, format.kind);
            if (round % 2 == 0) {
                theirs = run_tools("openssl dgst -sha256");
                theirs_coreutils = run_tools("sha256sum");
            }
            // One failed run in any round marks the whole format as failed, though its timings are
            // still collected.
            if (!mine.ok || !theirs.ok || !theirs_coreutils.ok) {
                std::printf("  round %d: a run failed (ours %d, tools %d, tools with sha256sum %d)\n", round, mine.ok,
                            theirs.ok, theirs_coreutils.ok);
                all_ok = false;
            }
            ours.push_back(mine.seconds);
            tools.push_back(theirs.seconds);
            coreutils.push_back(theirs_coreutils.seconds);
            // Peak memory is the worst round, not the median.
            our_rss = std::max(our_rss, mine.peak_rss_kib);
        }
        std::string name = format.kind + " installation, " + std::to_string(mib) + " MiB game (median of " +
                           std::to_string(rounds) + " paired rounds)";
        if (!all_ok) {
            bench::print_failed_row(name, "tools", "<= 0.90", "a run failed");
            bench::print_failed_row(format.kind + " installation, our peak RSS", "-", "< 64 MiB", "a run failed");
            continue;
        }
        // The goal of 0.90 asks our installation to take at most nine tenths of the tools' time.
        double ratio = bench::paired_ratio(ours, tools);
        std::printf("%-6s install: ours %.2f s, tools %.2f s, ratio %.2f (goal <= 0.90); our peak RSS %.1f MiB (goal < 64)\n",
                    format.kind.c_str(), median(ours), median(tools), ratio, our_rss / 1024.0);
        bench::print_row(name, bench::figure(median(ours), "s"), bench::figure(median(tools), "s") + " tools", ratio,
                         "<= 0.90", ratio <= 0.90 ? bench::GoalMet::Yes : bench::GoalMet::No, load);
        // The sha256sum comparison is informational and has no goal.
        bench::print_row(name + " against the tools with sha256sum", bench::figure(median(ours), "s"),
                         bench::figure(median(coreutils), "s") + " tools with sha256sum",
                         bench::paired_ratio(ours, coreutils), "-", bench::GoalMet::NoGoal);
        // The ratio column is the peak RSS divided by the 64 MiB budget: a 48 MiB peak prints
        // 0.75.
        bench::print_row(format.kind + " installation, our peak RSS", bench::figure(our_rss / 1024.0, "MiB"), "-",
                         our_rss / 1024.0 / 64.0, "< 64 MiB",
                         our_rss / 1024.0 < 64 ? bench::GoalMet::Yes : bench::GoalMet::No);
    }

    // Hashing of the large files, warm cache, alternating.
    std::uint64_t hashed_bytes = 0;
    // The byte total turns the median times into MiB/s.
    for (const auto& path : large) hashed_bytes += fs::file_size(path);
    std::string files;
    // Each path is quoted and space-prefixed so one openssl call hashes all four files.
    for (const auto& path : large) files += " '" + path.string() + "'";
    std::vector<double> ours, openssl, floor;
    bool hashed = true;
    double hashing_load = 0;
    auto hash_ours = [&] {
        auto start = Clock::now();
        // has_value() is evaluated before hashed, so a failure in an earlier file does not
        // short-circuit away the hashing of the later ones and the timing stays comparable.
        for (const auto& path : large) hashed = file_sha256_hex(path).has_value() && hashed;
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    };
    auto hash_openssl = [&] {
        Run theirs = run_command("openssl dgst -sha256" + files + " > /dev/null");
        hashed = theirs.ok && hashed;
        openssl.push_back(theirs.seconds);
    };
    // rounds + 1 rounds, so with an even rounds value such as 6 the count is odd (7) and the
    // median is a single sample.
    for (int round = 0; round < rounds + 1; ++round) {
        hashing_load = std::max(hashing_load, bench::load_average());
        // Alternating order, as above.
        if (round % 2 == 0) hash_ours(), hash_openssl();
        else hash_openssl(), hash_ours();
        // The floor is measured again every round (2 seconds each by default) and converted to
        // MiB/s.
        floor.push_back(bench::sha256_floor_bytes_per_second() / 1048576.0);
    }
    std::string hashing = "file hashing, SHA-256 (median of " + std::to_string(rounds + 1) + " paired rounds)";
    // openssl speed reports 0 when it fails, so any zero floor counts as a failed run.
    if (!hashed || std::ranges::any_of(floor, [](double rate) { return rate <= 0; })) {
        std::printf("hashing: a run failed\n");
        bench::print_failed_row(hashing, "openssl", "time <= 1.11x", "a run failed");
        fs::remove_all(work);
        return 1;
    }
    // Rate from the median time: 1024 MiB hashed in a median of 2 s gives 512 MiB/s.
    double our_rate = hashed_bytes / median(ours) / 1048576.0;
    double their_rate = hashed_bytes / median(openssl) / 1048576.0;
    // Time per byte, so that lower is better here as everywhere in the report.
    double hash_ratio = bench::paired_ratio(ours, openssl);
    std::printf("hashing: ours %.0f MiB/s, openssl %.0f MiB/s, time ratio %.2f (goal <= 1.11)\n", our_rate, their_rate,
                hash_ratio);
    // The test uses exactly 1/0.9 = 1.111..., so a ratio of 1.111 passes even though the label
    // reads 1.11.
    bench::print_row(hashing, bench::figure(our_rate, "MiB/s"),
                     bench::figure(their_rate, "MiB/s") + " openssl", hash_ratio, "time <= 1.11x",
                     hash_ratio <= 1.0 / 0.9 ? bench::GoalMet::Yes : bench::GoalMet::No, hashing_load);
    double floor_rate = median(floor);
    std::vector<double> floor_seconds;
    // The time one core at the floor rate would need for the same bytes: 1024 MiB at 2048 MiB/s is
    // 0.5 s.
    for (double rate : floor) floor_seconds.push_back(hashed_bytes / 1048576.0 / rate);
    double floor_ratio = bench::paired_ratio(ours, floor_seconds);
    std::printf("hashing floor: one core of openssl speed -evp sha256 %.0f MiB/s, ours takes %.2fx its time\n", floor_rate,
                floor_ratio);
    bench::print_row("file hashing, SHA-256, against its floor (median of " + std::to_string(rounds + 1) +
                         " paired rounds)",
                     bench::figure(our_rate, "MiB/s"),
                     bench::figure(floor_rate, "MiB/s") + " one core of openssl speed -evp sha256", floor_ratio, "-",
                     bench::GoalMet::NoGoal);
    fs::remove_all(work);
    return 0;
}
