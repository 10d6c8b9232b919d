#pragma once

// Runs the headless host (tolvane-headless) as a program; header-only because the host's
// path is known only to the test binary.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/json_text.h"

namespace tolvane::testing {

namespace host_detail {
inline std::string read_all(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
}  // namespace host_detail

struct HostRun {
    int exit_code = -1;
    std::vector<std::string> lines;
    std::string errors;
};

// Runs the headless host with its own home and the given extra variables; `as_user` switches
// the child to another user id first (the test runs as root for that); `program` is the host
// or a copy of it. A host still running after `time_limit` (0: none) is ended by SIGALRM and reports exit code -1.
inline HostRun run_host(const std::filesystem::path& root, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& extra = {}, std::optional<uid_t> as_user = {},
                 std::chrono::seconds time_limit = std::chrono::seconds(0),
                 const std::filesystem::path& program = TOLVANE_HEADLESS_PATH)
{
    std::map<std::string, std::string> variables = {
        {"HOME", (root / "home").string()}, {"PATH", "/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", (root / "run").string()}};
    for (const auto& [name, value] : extra) variables[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables)
        if (!value.empty() || name != "HOME") entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    auto out = root / "stdout.txt";
    auto err = root / "stderr.txt";
    pid_t child = ::fork();
    if (child == 0) {
        std::freopen(out.c_str(), "w", stdout);
        std::freopen(err.c_str(), "w", stderr);
        if (as_user && (::setresgid(*as_user, *as_user, *as_user) != 0 || ::setresuid(*as_user, *as_user, *as_user) != 0))
            ::_exit(90);
        if (time_limit.count() > 0) ::alarm(static_cast<unsigned>(time_limit.count()));
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(91);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    HostRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(host_detail::read_all(out));
    for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
    run.errors = host_detail::read_all(err);
    return run;
}

// Every printed line parsed as JSON (a line that is not JSON becomes its text).
inline std::vector<nlohmann::json> parsed_lines(const HostRun& run)
{
    std::vector<nlohmann::json> values;
    for (const auto& line : run.lines) {
        auto value = parse_json_strict(line);
        values.push_back(value ? *value : nlohmann::json(line));
    }
    return values;
}

}  // namespace tolvane::testing
