#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/json_text.h"
#include "support/test_support.h"

extern char** environ;

namespace tolvane {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

struct HostRun {
    int exit_code = -1;
    std::vector<std::string> lines;
    std::string errors;
};

std::string read_all(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the headless host with its own home and the given extra variables; `as_user` switches
// the child to another user id first (the test runs as root for that).
HostRun run_host(const fs::path& root, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& extra = {}, std::optional<uid_t> as_user = {})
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
    std::vector<std::string> argv_text = {TOLVANE_HEADLESS_PATH};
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
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(91);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    HostRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(read_all(out));
    for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
    run.errors = read_all(err);
    return run;
}

TEST(HeadlessHost, AnswersEachCommandInTurn)
{
    TempDir root;
    auto run = run_host(root.path(),
                        {"--no-background", "bootstrap", "{}", "nope", "{}", "ui_log", "{}", "ui_log",
                         R"({"msg":"hello"})", "open_external", R"({"url":"ftp://x"})", "auth_device_cancel", "{}"},
                        {{"TOLVANE_FIXTURES", "1"}, {"TOLVANE_FIXTURES_DIR", "/srv/fixtures"}});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 6u) << run.errors;
    auto bootstrap = parse_json_strict(run.lines[0]);
    ASSERT_TRUE(bootstrap.has_value());
    EXPECT_EQ((*bootstrap)["ok"]["fixtures"], true);
    EXPECT_EQ((*bootstrap)["ok"]["install_root"],
              (root.path() / "home/.local/share/com.tolvane.launcher/fixtures/games").string());
    EXPECT_EQ(run.lines[1], R"({"err":"Command nope not found"})");
    EXPECT_EQ(run.lines[2], R"({"err":"invalid args `msg` for command `ui_log`: command ui_log missing required key msg"})");
    EXPECT_EQ(run.lines[3], R"({"ok":null})");
    EXPECT_EQ(run.lines[4], R"({"err":{"code":"bad_url","message":"Only web links can be opened","status":0}})");
    EXPECT_EQ(run.lines[5], R"({"ok":null})");
    EXPECT_NE(run.errors.find("[ui] hello\n"), std::string::npos);
}

TEST(HeadlessHost, RegistersTheSchemeOnceOutsideFixturesMode)
{
    TempDir root;
    auto desktop = root / "home/.local/share/applications/com.tolvane.launcher.desktop";
    auto first = run_host(root.path(), {"--no-background"});
    ASSERT_EQ(first.exit_code, 0) << first.errors;
    ASSERT_TRUE(fs::exists(desktop));
    EXPECT_NE(read_all(desktop).find("Exec=\"" + fs::canonical(TOLVANE_HEADLESS_PATH).string() + "\" %u"),
              std::string::npos);
    auto written = fs::last_write_time(desktop);
    fs::last_write_time(desktop, written - std::chrono::hours(1));

    auto second = run_host(root.path(), {"--no-background"});
    ASSERT_EQ(second.exit_code, 0) << second.errors;
    EXPECT_EQ(fs::last_write_time(desktop), written - std::chrono::hours(1));
}

TEST(HeadlessHost, SetupFailureEndsWithItsMessage)
{
    if (::geteuid() != 0) GTEST_SKIP() << "switching to a user without a passwd entry needs root";
    TempDir root;
    fs::permissions(root.path(), fs::perms::all);
    // No HOME and no passwd entry: the per-user folders cannot be resolved.
    auto run = run_host(root.path(), {"--no-background", "bootstrap", "{}"}, {{"HOME", ""}}, 54321);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.lines.empty());
    EXPECT_EQ(run.errors,
              "Failed to setup app: error encountered during setup hook: The home folder of the current user could not "
              "be found\n");
}

}  // namespace
}  // namespace tolvane
