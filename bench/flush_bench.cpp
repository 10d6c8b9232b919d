// Durability benchmark: unpacking a game and making it safe on disk by flushing each of its
// files and folders (what the installer does), against unpacking without flushes and then
// flushing the whole file system with syncfs. A large game (a few big files) and a game of 40,000 small
// files; runs alternate, each starting with nothing dirty on the disk.
// Usage: tolvane_flush_bench [size of the large game in MiB, default 1024] [work folder] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench_row.h"
#include "installer/archive_extract.h"
#include "installer/staging_writer.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes of a small alphabet: they compress to about half, as game data often does.
void write_file(const fs::path& path, std::size_t size, std::mt19937_64& random, const char* mode = "wb")
{
    fs::create_directories(path.parent_path());
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>('a' + random() % 16);
    FILE* file = std::fopen(path.c_str(), mode);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

void make_large_game(const fs::path& source, std::uint64_t total)
{
    std::mt19937_64 random(7);
    for (int index = 0; index < 200; ++index)
        write_file(source / "assets" / ("a-" + std::to_string(index) + ".dat"), 64 * 1024, random);
    std::uint64_t left = total - 200 * 64 * 1024;
    for (int index = 0; index < 4; ++index) {
        fs::path path = source / "data" / ("archive-" + std::to_string(index) + ".pak");
        for (std::uint64_t done = 0, size = left / 4; done < size;) {
            // Written in 64 MiB pieces so generation itself stays small.
            std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(64ull << 20, size - done));
            write_file(path, piece, random, "ab");
            done += piece;
        }
    }
}

void make_many_file_game(const fs::path& source, int files)
{
    std::mt19937_64 random(11);
    for (int index = 0; index < files; ++index) {
        fs::path path = source / ("pack-" + std::to_string(index / 1000)) / ("dir-" + std::to_string(index / 100 % 10)) /
                        ("f-" + std::to_string(index) + ".bin");
        write_file(path, 512 + random() % (8 * 1024), random);
    }
}

void settle_disk()
{
    ::sync();
}

struct Timing {
    double total = 0;
    double flush = 0;
    bool ok = false;
};

// One unpacking into a fresh staging folder, flushed one way or the other.
Timing unpack_once(const fs::path& archive, const fs::path& staging, FlushFiles flush)
{
    fs::remove_all(staging);
    fs::create_directories(staging);
    settle_disk();
    Timing timing;
    auto start = Clock::now();
    DiskFeatures features;
    auto writer = StagingWriter::open(features, staging, UnpackRoom{~0ull}, flush);
    if (!writer) return timing;
    bool extracted = static_cast<bool>(extract_tar_gz(archive, **writer));
    auto flush_start = Clock::now();
    bool flushed = false;
    if (flush == FlushFiles::OnFinish) {
        flushed = static_cast<bool>((*writer)->finish());
    } else {
        int descriptor = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        flushed = descriptor >= 0 && ::syncfs(descriptor) == 0;
        if (descriptor >= 0) ::close(descriptor);
    }
    timing.flush = seconds_since(flush_start);
    timing.total = seconds_since(start);
    timing.ok = extracted && flushed;
    writer->reset();
    fs::remove_all(staging);
    return timing;
}

using bench::median;

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv)
{
    using namespace tolvane;
    auto [mib, work, rounds] = bench::game_arguments(argc, argv, "tolvane-flush-bench");
    constexpr int MANY_FILES = 40000;
    fs::remove_all(work);
    std::printf("cores: %u, large game: %llu MiB, small files: %d, rounds: %d\n", std::thread::hardware_concurrency(),
                static_cast<unsigned long long>(mib), MANY_FILES, rounds);

    struct Game {
        std::string name;
        fs::path archive;
    };
    std::vector<Game> games = {{std::to_string(mib) + " MiB game", work / "large.tar.gz"},
                               {std::to_string(MANY_FILES) + "-file game", work / "many.tar.gz"}};
    make_large_game(work / "large", mib << 20);
    make_many_file_game(work / "many", MANY_FILES);
    for (const char* name : {"large", "many"}) {
        std::string folder = (work / name).string();
        std::system(("tar -C '" + folder + "' -cf - . | gzip -1 > '" + folder + ".tar.gz' && rm -rf '" + folder + "'").c_str());
    }

    for (const auto& game : games) {
        std::vector<double> ours, theirs, our_flush, their_flush;
        bool all_ok = true;
        double load = 0;
        for (int round = 0; round < rounds; ++round) {
            load = std::max(load, bench::load_average());
            // Alternating order: a slow spell of the machine hits both ways alike.
            Timing old, mine;
            if (round % 2 == 1) old = unpack_once(game.archive, work / "staging", FlushFiles::Never);
            mine = unpack_once(game.archive, work / "staging", FlushFiles::OnFinish);
            if (round % 2 == 0) old = unpack_once(game.archive, work / "staging", FlushFiles::Never);
            if (!mine.ok || !old.ok) {
                std::printf("  round %d: a run failed (per file %d, syncfs %d)\n", round, mine.ok, old.ok);
                all_ok = false;
            }
            ours.push_back(mine.total);
            theirs.push_back(old.total);
            our_flush.push_back(mine.flush);
            their_flush.push_back(old.flush);
        }
        std::string name = "unpack and flush, " + game.name + " (median of " + std::to_string(rounds) + " paired rounds)";
        if (!all_ok) {
            bench::print_failed_row(name, "unpack, then syncfs", "<= 1.00", "a run failed");
            continue;
        }
        std::printf("%s: per-file flush %.2f s (waiting at the end %.2f s), unpack then syncfs %.2f s (syncfs %.2f s)\n",
                    game.name.c_str(), median(ours), median(our_flush), median(theirs), median(their_flush));
        double ratio = bench::paired_ratio(ours, theirs);
        bench::print_row(name, bench::figure(median(ours), "s"),
                         bench::figure(median(theirs), "s") + " unpack, then syncfs", ratio, "<= 1.00",
                         ratio <= 1.0 ? bench::GoalMet::Yes : bench::GoalMet::No, load);
    }
    fs::remove_all(work);
    return 0;
}
