/*
 * File and process helpers for the installer tests. They write and read whole files as bytes, run
 * a program and return its exit code, read permission bits, and render a folder tree as sorted
 * text. snapshot builds on read_file and sha256_of, so two trees with equal snapshots share names,
 * modes, file digests and link targets.
 */
#pragma once

// Small file and process helpers shared by the installer tests.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cache/response_cache.h"

extern char** environ;

namespace tolvane::testing {



inline void write_file(const std::filesystem::path& path, const std::string& bytes, unsigned mode = 0644)
{
    // Parent folders are created only when the path has one. chmod then sets the mode exactly,
    // without the process umask filtering it, and its result is not checked.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Returns the child's exit status, or -1 when it could not be started or did not exit normally,
// for example when a signal ended it.
inline int run_program(const std::vector<std::string>& arguments, const std::filesystem::path& folder = {})
{
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // Only stdout is sent to /dev/null, so the child's error output still reaches the test log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    // posix_spawnp looks argv[0] up on PATH, and the child inherits this process's environment.
    int started = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string sha256_of(const std::string& bytes)
{
    return sha256_hex(bytes);
}

// lstat makes a symlink report its own mode rather than its target's, and a failed lstat yields 0.
// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
inline unsigned mode_of(const std::filesystem::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

inline std::string snapshot(const std::filesystem::path& folder = {})
{
    std::vector<std::string> lines;
    std::error_code error;
    // The error_code overloads stop the walk at the first error instead of throwing, so an
    // unreadable tree gives partial or empty text.
    for (std::filesystem::recursive_directory_iterator walk(folder, error); !error && walk != std::filesystem::recursive_directory_iterator();
         walk.increment(error)) {
        struct stat info {};
        ::lstat(walk->path().c_str(), &info);
        // The full st_mode, file type included, goes into each line. Regular files add a content
        // digest, and symlinks add their target text without being followed.
        std::string line = walk->path().lexically_relative(folder).string() + " " + std::to_string(info.st_mode);
        if (S_ISREG(info.st_mode)) line += " " + sha256_of(read_file(walk->path()));
        if (S_ISLNK(info.st_mode)) line += " -> " + std::filesystem::read_symlink(walk->path()).string();
        lines.push_back(line);
    }
    // Lines are sorted because directory iteration order is unspecified, which makes two snapshots
    // comparable as plain strings.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

}  // namespace tolvane::testing
