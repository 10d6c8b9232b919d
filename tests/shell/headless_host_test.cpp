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
#include "support/headless_host.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using testing::TempDir;
using testing::run_host;
namespace fs = std::filesystem;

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
    EXPECT_NE(testing::host_detail::read_all(desktop).find("Exec=\"" + fs::canonical(TOLVANE_HEADLESS_PATH).string() + "\" %u"),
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
