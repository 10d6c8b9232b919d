// The walk of a game folder's links that every start makes for each installed game (and each
// install and update for its game), to find parts the user moved to another disk: a game of
// 100,000 files in 1,000 folders with a few links, against `find -type l` over the same folder,
// both with the folders in the page cache. Runs alternate; each figure is the median of the rounds.
// The two folders linked out of the game lie on /dev/shm, another file system, as a stick would.
// Usage: tolvane_game_links_bench [work folder] [rounds, default 7] [files, default 100000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "bench_row.h"
#include "installer/disk/mounts.h"
#include "installer/game_disks.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void make_game(const fs::path& game, const fs::path& outside, int files)
{
    for (int index = 0; index < files; ++index) {
        fs::path folder = game / ("pack-" + std::to_string(index / 1000)) / ("dir-" + std::to_string(index / 100 % 10));
        if (index % 100 == 0) fs::create_directories(folder);
        int file = ::open((folder / ("f-" + std::to_string(index) + ".bin")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (file >= 0) ::close(file);
    }
    // What users make: data moved elsewhere and linked back, a mods folder, a library link of the build's.
    fs::create_directories(outside / "data");
    fs::create_directories(outside / "mods");
    fs::create_symlink(outside / "data", game / "data");
    fs::create_symlink(outside / "mods", game / "pack-0" / "mods");
    fs::create_symlink("f-0.bin", game / "pack-0" / "dir-0" / "lib.so");
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv)
{
    using namespace tolvane;
    using namespace tolvane::bench;
    fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "tolvane-links-bench";
    int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    int files = argc > 3 ? std::atoi(argv[3]) : 100000;
    const std::string name = "link walk of a " + std::to_string(files) + "-file game (each start, per game)";
    const std::string baseline_name = "find -type l";
    fs::remove_all(work);
    fs::path game = work / "games" / "big";
    char elsewhere_template[] = "/dev/shm/tolvane-links-bench-XXXXXX";
    if (!::mkdtemp(elsewhere_template)) {
        print_failed_row(name, baseline_name, "<= 2x find", "no folder on /dev/shm");
        return 1;
    }
    fs::path elsewhere(elsewhere_template);
    make_game(game, elsewhere, files);
    auto table = read_mount_table();
    std::string find = "find '" + game.string() + "' -type l > /dev/null";
    std::vector<double> ours, theirs, ratios;
    std::size_t links = 0;
    // A first pass of each fills the page cache.
    (void)disks_of_game(game.string(), "Big", {}, table);
    if (std::system(find.c_str()) != 0) {
        print_failed_row(name, baseline_name, "<= 2x find", "find failed");
        fs::remove_all(elsewhere);
        return 1;
    }
    double load = 0;
    for (int round = 0; round < rounds; ++round) {
        load = std::max(load, load_average());
        double walk = 0, tool = 0;
        for (int side = 0; side < 2; ++side) {
            bool ours_first = round % 2 == 0;
            auto start = Clock::now();
            if ((side == 0) == ours_first) {
                auto found = disks_of_game(game.string(), "Big", {}, table);
                walk = seconds_since(start);
                links = found ? found->links.size() : 0;
            } else {
                if (std::system(find.c_str()) != 0) {
                    print_failed_row(name, baseline_name, "<= 2x find", "find failed");
                    fs::remove_all(elsewhere);
                    return 1;
                }
                tool = seconds_since(start);
            }
        }
        ours.push_back(walk);
        theirs.push_back(tool);
        ratios.push_back(walk / tool);
    }
    std::printf("links leading out of the game found: %zu\n", links);
    double ratio = median(ratios);
    print_row(name, figure(median(ours) * 1000, "ms"), baseline_name + " " + figure(median(theirs) * 1000, "ms"), ratio,
              "<= 2x find", ratio <= 2.0 ? GoalMet::Yes : GoalMet::No, load);
    fs::remove_all(work);
    fs::remove_all(elsewhere);
    if (links != 2) std::printf("expected the 2 links onto /dev/shm, found %zu\n", links);
    return links == 2 ? 0 : 1;
}
