#pragma once

// The physical floors the benchmarks compare against, measured on this machine.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvane::bench {

// How many bytes per second one core hashes with SHA-256 in 1 MiB blocks, as
// "openssl speed -evp sha256" measures it (one process, data in cache); 0 when the tool fails.
inline double sha256_floor_bytes_per_second(int seconds = 2)
{
    std::string command = "openssl speed -seconds " + std::to_string(seconds) + " -bytes 1048576 -evp sha256 2>/dev/null";
    FILE* tool = ::popen(command.c_str(), "r");
    if (!tool) return 0;
    // The last line: "sha256   1267823.71k", in thousands of bytes per second.
    char line[512];
    double rate = 0;
    while (std::fgets(line, sizeof line, tool)) {
        char name[64];
        double thousands = 0;
        if (std::sscanf(line, "%63s %lfk", name, &thousands) == 2 && std::string(name) == "sha256") rate = thousands * 1000;
    }
    return ::pclose(tool) == 0 ? rate : 0;
}

}  // namespace tolvane::bench
