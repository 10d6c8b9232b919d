/*
 * Tests that run the headless host program as a child process through run_host. run_host takes a
 * root folder, command-line words, extra environment variables, and optionally a user id to switch
 * to, a time limit and a program path. It returns the exit code, the stdout lines and the stderr
 * text. Commands follow --no-background as name and JSON-argument pairs, and each is answered by
 * one line holding ok or err. The tests cover each kind of answer, scheme registration only with
 * --register-scheme, a setup failure's message, and state files that are FIFOs or huge.
 */
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/response_cache.h"
#include "state/json_text.h"
#include "state/text.h"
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
    // Home is under root/home, so in fixtures mode the install root is
    // home/.local/share/com.tolvane.launcher/fixtures/games.
    auto run = run_host(root.path(),
                        {"--no-background", "bootstrap", "{}", "nope", "{}", "ui_log", "{}", "ui_log",
                         R"({"msg":"hello"})", "open_external", R"({"url":"ftp://x"})", "auth_device_cancel", "{}"},
                        {{"TOLVANE_FIXTURES", "1"}, {"TOLVANE_FIXTURES_DIR", "/srv/fixtures"}});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    // Six commands give six lines, one per command, in order.
    ASSERT_EQ(run.lines.size(), 6u) << run.errors;
    auto bootstrap = parse_json_strict(run.lines[0]);
    ASSERT_TRUE(bootstrap.has_value());
    EXPECT_EQ((*bootstrap)["ok"]["fixtures"], true);
    EXPECT_EQ((*bootstrap)["ok"]["install_root"],
              (root.path() / "home/.local/share/com.tolvane.launcher/fixtures/games").string());
    // An unknown command and a ui_log without msg are both errors, but the host keeps reading and
    // answers the rest.
    EXPECT_EQ(run.lines[1], R"({"err":"Command nope not found"})");
    EXPECT_EQ(run.lines[2], R"({"err":"invalid args `msg` for command `ui_log`: command ui_log missing required key msg"})");
    EXPECT_EQ(run.lines[3], R"({"ok":null})");
    // open_external accepts only web links; an ftp URL gives a structured error with code bad_url
    // and status 0.
    EXPECT_EQ(run.lines[4], R"({"err":{"code":"bad_url","message":"Only web links can be opened","status":0}})");
    EXPECT_EQ(run.lines[5], R"({"ok":null})");
    // ui_log writes its message to stderr with a [ui] prefix.
    EXPECT_NE(run.errors.find("[ui] hello\n"), std::string::npos);
}

TEST(HeadlessHost, RegistersTheSchemeOnlyWhenAsked)
{
    TempDir root;
    auto desktop = root / "home/.local/share/applications/com.tolvane.launcher.desktop";
    // Without --register-scheme, no desktop entry or handler list is written.
    auto unasked = run_host(root.path(), {"--no-background"});
    ASSERT_EQ(unasked.exit_code, 0) << unasked.errors;
    EXPECT_FALSE(fs::exists(desktop));
    EXPECT_FALSE(fs::exists(root / "home/.config/mimeapps.list"));

    auto first = run_host(root.path(), {"--no-background", "--register-scheme"});
    ASSERT_EQ(first.exit_code, 0) << first.errors;
    ASSERT_TRUE(fs::exists(desktop));
    // The Exec line names the canonical path of the host program.
    EXPECT_NE(testing::host_detail::read_all(desktop).find("Exec=\"" + fs::canonical(TOLVANE_HEADLESS_PATH).string() + "\" %u"),
              std::string::npos);
    auto written = fs::last_write_time(desktop);
    // Backdating the entry by an hour makes any rewrite show up as a changed timestamp.
    fs::last_write_time(desktop, written - std::chrono::hours(1));

    auto second = run_host(root.path(), {"--no-background", "--register-scheme"});
    ASSERT_EQ(second.exit_code, 0) << second.errors;
    // The second run found an equal registration and left the file untouched.
    EXPECT_EQ(fs::last_write_time(desktop), written - std::chrono::hours(1));
}

TEST(HeadlessHost, SetupFailureEndsWithItsMessage)
{
    // Switching to a user with no passwd entry needs root, so the test skips otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "switching to a user without a passwd entry needs root";
    TempDir root;
    // The temporary root is opened to every user so the switched user can enter it and run the
    // copy.
    fs::permissions(root.path(), fs::perms::all);
    // The build tree may sit in a folder that user cannot enter: the host runs from a copy here.
    auto program = root / "tolvane-headless";
    fs::copy_file(TOLVANE_HEADLESS_PATH, program);
    // No HOME and no passwd entry: the per-user folders cannot be resolved.
    auto run = run_host(root.path(), {"--no-background", "bootstrap", "{}"}, {{"HOME", ""}}, 54321,
                        std::chrono::seconds(60), program);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.lines.empty());
    EXPECT_EQ(run.errors,
              "Failed to setup app: error encountered during setup hook: The home folder of the current user could not "
              "be found\n");
}

// A FIFO, or a file far larger than memory, in any state slot reads as unreadable: start-up,
// bootstrap and an image request answer at once instead of hanging or running out of memory.
TEST(HeadlessHost, SpecialAndHugeFilesInStateSlotsAreUnreadable)
{
    const std::string image_url = "http://127.0.0.1:9/cover.png";
    enum class Plant { Fifo, Huge };
    // Each plant kind runs in a fresh root, and SCOPED_TRACE names the kind in any failure.
    for (auto plant : {Plant::Fifo, Plant::Huge}) {
        SCOPED_TRACE(plant == Plant::Fifo ? "fifo" : "huge");
        TempDir root;
        auto home = root / "home";
        auto install_root = home / ".local/share/Tolvane/Games";
        auto cache = home / ".cache/com.tolvane.launcher";
        // There is one slot for each kind of state read: settings, sign-in, install registry, a
        // game manifest, a cached JSON response, and a cached image named by the first 32 hex
        // digits of the URL's SHA-256.
        const fs::path slots[] = {
            home / ".config/com.tolvane.launcher/settings.json",
            home / ".config/com.tolvane.launcher/auth.json",
            home / ".local/share/com.tolvane.launcher/installs.json",
            install_root / "moss" / ".tolvane.json",
            cache / "json" / "home.json",
            cache / "img" / sha256_hex(image_url).substr(0, 32),
        };
        for (const auto& slot : slots) {
            fs::create_directories(slot.parent_path());
            if (plant == Plant::Fifo) {
                ASSERT_EQ(::mkfifo(slot.c_str(), 0600), 0) << slot;
            } else {
                std::ofstream(slot) << "{}";
                // 100 << 30 is 100 times 2^30 bytes; the sparse file takes almost no disk space
                // yet is far larger than memory.
                fs::resize_file(slot, std::uintmax_t{100} << 30);  // sparse: 100 GiB
            }
        }
        // The API points at a local address, and the expected answers show that nothing from the
        // network replaces the unreadable files.
        std::map<std::string, std::string> offline_api = {{"TOLVANE_API", "http://127.0.0.1:9"}};
        auto run = run_host(root.path(), {"--no-background", "bootstrap", "{}"}, offline_api, {},
                            std::chrono::seconds(20));
        ASSERT_EQ(run.exit_code, 0) << run.errors;
        ASSERT_EQ(run.lines.size(), 1u) << run.errors;
        auto answer = parse_json_strict(run.lines[0]);
        ASSERT_TRUE(answer.has_value());
        // Unreadable sign-in and install files read as absent: no user and no installed games.
        EXPECT_TRUE((*answer)["ok"]["user"].is_null()) << run.lines[0];
        EXPECT_EQ((*answer)["ok"]["installed"], nlohmann::json::array()) << run.lines[0];

        // The image URL is passed hex-encoded, and the answer is a JSON line with status 502
        // because neither the cache nor the network supplied the image.
        auto image = run_host(root.path(), {"--no-background", "--image", to_hex_lower(image_url)}, offline_api, {},
                              std::chrono::seconds(20));
        ASSERT_EQ(image.exit_code, 0) << image.errors;
        ASSERT_EQ(image.lines.size(), 1u) << image.errors;
        EXPECT_EQ((*parse_json_strict(image.lines[0]))["status"], 502);
    }
}

}  // namespace
}  // namespace tolvane
