#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace tolvane::fuzz {

// A broken promise is a finding: abort so the fuzzer keeps the input.
inline void require(bool holds, const char* what)
{
    if (holds) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// A scratch folder of this process under TMPDIR (run.sh points it at memory), made on first use.
inline const std::filesystem::path& scratch_folder()
{
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("tolvane-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

// Writes the bytes to a new file of the scratch folder and gives its path. A fresh file, not a
// truncated one: ext4 flushes a truncated file on close, which slows each run to disk speed.
inline std::filesystem::path scratch_file(std::string_view name, std::string_view bytes)
{
    auto path = scratch_folder() / name;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

inline std::string_view input_text(const unsigned char* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tolvane::fuzz
