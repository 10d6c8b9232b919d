#pragma once

// One row of bench/run.sh's report, printed among a benchmark's own lines:
// "bench-row<TAB>benchmark<TAB>ours<TAB>baseline<TAB>ratio<TAB>goal<TAB>met".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::bench {

enum class GoalMet { Yes, No, NoGoal };

// Above this 1-minute load average a timing is not trusted to meet or miss its goal.
constexpr double QUIET_LOAD = 2.0;

// load: the highest load the row's timings were taken at (0 for figures the load does not move).
inline void print_row(const std::string& benchmark, const std::string& ours, const std::string& baseline,
                      double ratio, const std::string& goal, GoalMet met, double load = 0)
{
    char met_text[64];
    if (met == GoalMet::NoGoal) std::snprintf(met_text, sizeof met_text, "-");
    else if (load > QUIET_LOAD) std::snprintf(met_text, sizeof met_text, "unscored (load %.1f)", load);
    else std::snprintf(met_text, sizeof met_text, "%s", met == GoalMet::Yes ? "yes" : "no");
    std::printf("bench-row\t%s\t%s\t%s\t%.2f\t%s\t%s\n", benchmark.c_str(), ours.c_str(), baseline.c_str(), ratio,
                goal.c_str(), met_text);
    std::fflush(stdout);
}

// The row of a figure whose run failed: no figure, and its goal not met.
inline void print_failed_row(const std::string& benchmark, const std::string& baseline, const std::string& goal,
                             const std::string& why)
{
    std::printf("bench-row\t%s\tno figure (%s)\t%s\t-\t%s\tno\n", benchmark.c_str(), why.c_str(), baseline.c_str(),
                goal.c_str());
    std::fflush(stdout);
}

// A figure with its unit, e.g. figure(12.345, "ms") = "12.3 ms".
inline std::string figure(double value, const char* unit)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    return text;
}

// The middle value of a benchmark's rounds (the upper one of an even count).
inline double median(std::vector<double> values)
{
    std::ranges::sort(values);
    return values[values.size() / 2];
}

// The 1-minute load average, as the report shows it with each figure.
inline double load_average()
{
    double load = 0;
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) load = 0;
        std::fclose(file);
    }
    return load;
}

// The CPU's model name as /proc/cpuinfo gives it, so a report names the machine it ran on.
inline std::string cpu_model()
{
    std::string model = "unknown CPU";
    if (FILE* file = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, file)) {
            std::string text = line;
            if (!text.starts_with("model name")) continue;
            auto colon = text.find(':');
            if (colon == std::string::npos) continue;
            model = text.substr(colon + 1);
            model.erase(0, model.find_first_not_of(" \t"));
            while (!model.empty() && (model.back() == '\n' || model.back() == ' ')) model.pop_back();
            break;
        }
        std::fclose(file);
    }
    return model;
}

// The median of the per-round ratios of two sides measured in the same rounds.
inline double paired_ratio(const std::vector<double>& ours, const std::vector<double>& theirs)
{
    std::vector<double> ratios;
    for (std::size_t round = 0; round < std::min(ours.size(), theirs.size()); ++round)
        ratios.push_back(ours[round] / theirs[round]);
    return median(ratios);
}

// The arguments of the game benchmarks: [MiB of the large game, default 1024] [work folder]
// [rounds, default 3].
struct GameArguments {
    std::uint64_t mib;
    std::filesystem::path work;
    int rounds;
};

inline GameArguments game_arguments(int argc, char** argv, const char* default_folder)
{
    return GameArguments{argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024,
                         argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / default_folder,
                         argc > 3 ? std::atoi(argv[3]) : 3};
}

}  // namespace tolvane::bench
