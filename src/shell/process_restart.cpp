/*
 * Builds a NUL-terminated argv from the given strings and replaces the process image with execv,
 * after marking every descriptor above standard error close-on-exec and flushing stdio.
 */
#include "shell/process_restart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace tolvane {

std::expected<void, std::string> exec_launcher(const std::filesystem::path& executable,
                                               const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    // With no arguments at all, argv[0] falls back to the executable's path.
    if (argv.empty()) argv.push_back(const_cast<char*>(executable.c_str()));
    argv.push_back(nullptr);

    // Close-on-exec rather than closed now: should the exec fail, this process carries on.
    (void)::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
    // Flushes every open stdio stream so buffered output is written before the image is replaced.
    std::fflush(nullptr);
    ::execv(executable.c_str(), argv.data());
    // execv returns only on failure, and errno is read right after it, before anything can change
    // it.
    return std::unexpected(std::string(std::strerror(errno)));
}

}  // namespace tolvane
