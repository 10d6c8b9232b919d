/*
 * Tests self-replacement by the headless host: asked for launcher_install_update, it fetches a
 * signed release over TLS from a loopback server, overwrites its own executable with the
 * downloaded script and re-executes it. SetUp copies the host binary into root/bin, signs the
 * script and registers both server routes. run() starts that copy with environment variables
 * naming the server, certificate and public key. Fields are initialised in declaration order, and
 * tls, key, server and program all depend on root being created first.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/file_io.h"
#include "state/json_text.h"
#include "support/headless_host.h"
#include "support/loopback_server.h"
#include "support/minisign_tool.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LoopbackReply;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::TempDir;

constexpr uid_t NOBODY = 65534;

// A copy of the headless host in a folder of its own, offered an update that is a small
// signed script, over TLS.
class SelfReplaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(program.parent_path());
        fs::copy_file(TOLVANE_HEADLESS_PATH, program);
        fs::permissions(program, fs::perms(0755));
        // The script writes $0 and each argument on its own line to the marker, so a test can see
        // which path it was started as and with what arguments.
        script = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + marker.string() + "'\n";
        ASSERT_TRUE(write_atomic(root / "package", script));
        // The prehashed signature and its trusted comment cover the exact bytes served from
        // /files/launcher; the release JSON carries the signature base64-encoded.
        auto signature = testing::minisign_signature(key, root / "package", testing::SignatureFormat::Prehashed,
                                                      "tolvane launcher\tversion:0.2.0");
        json release = {{"version", "0.2.0"},
                        {"notes", "Signed script"},
                        {"platforms",
                         {{"linux-x86_64-bin",
                           {{"url", server.url("/files/launcher")}, {"signature", testing::encode_base64(signature)}}}}}};
        // Only this route, for the linux x86_64 platform and current version 0.1.0, returns the
        // release; the host is expected to request this exact path.
        server.on("GET", "/api/v1/launcher/update/linux/x86_64/0.1.0",
                  [release](const ReceivedRequest&) { return LoopbackReply{.body = dump_json(release)}; });
        server.on("GET", "/files/launcher", [this](const ReceivedRequest&) {
            return LoopbackReply{.body = script, .content_type = "application/octet-stream"};
        });
    }

    testing::HostRun run(std::optional<uid_t> as_user = {})
    {
        // Passing program as the executable runs the copy under root/bin, so it is that copy, not
        // the build's binary, that gets replaced.
        return testing::run_host(root.path(), {"--no-background", "launcher_install_update", "{}"},
                                 {{"TOLVANE_API", server.url("/api/v1")},
                                  {"SSL_CERT_FILE", tls.certificate.string()},
                                  {"TOLVANE_HOST_UPDATE_PUBKEY", key.public_key}},
                                 as_user, std::chrono::seconds(120), program);
    }

    std::vector<std::string> folder_names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(program.parent_path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    TempDir root;
    testing::LoopbackTls tls = testing::make_loopback_certificate(root.path());
    testing::MinisignKey key = testing::make_minisign_key(root / "keys", "release");
    LoopbackServer server{tls};
    fs::path program = root / "bin" / "tolvane-headless";
    fs::path marker = root / "marker.txt";
    std::string script;
};

TEST_F(SelfReplaceTest, TheLauncherBecomesThePackageAndStartsAgainWithItsArguments)
{
    auto result = run();
    EXPECT_EQ(result.exit_code, 0) << result.errors;
    EXPECT_EQ(read_file_bytes(program), script);
    // Masking with perms::all drops the special bits, so only the rwx mode 0755 is compared across
    // the replacement.
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
    // Lines one to four are the program's own path and then the three original arguments, in
    // order.
    EXPECT_EQ(read_file_bytes(marker), program.string() + "\n--no-background\nlauncher_install_update\n{}\n");
    // No temporary or backup file may remain beside the replaced executable.
    EXPECT_EQ(folder_names(), std::vector<std::string>{"tolvane-headless"});
}

TEST_F(SelfReplaceTest, AFolderTheUserCannotWriteIsNamedAndNothingIsReplaced)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as another user";
    // The user may enter everything, but owns only its home; the launcher's folder stays root's.
    for (const auto& folder : {root.path().parent_path(), root.path()}) ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // Gives the nobody user writable home and run folders under root while bin remains unwritable
    // to it.
    for (const auto* name : {"home", "run"}) {
        fs::create_directories(root / name);
        ASSERT_EQ(::chown((root / name).c_str(), NOBODY, NOBODY), 0);
    }
    // The certificate must be readable by nobody, or TLS verification fails before the folder
    // check is reached.
    fs::permissions(tls.certificate, fs::perms(0644));
    auto original = read_file_bytes(program);

    auto result = run(NOBODY);
    ASSERT_EQ(result.exit_code, 0) << result.errors;
    // The host answers with a single JSON line carrying the error.
    ASSERT_EQ(result.lines.size(), 1u) << result.errors;
    auto answer = parse_json_strict(result.lines[0]);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["err"],
              (json{{"code", "updater"},
                    {"message", "Launcher update failed: cannot write to the launcher's folder " +
                                    program.parent_path().string() + ": Permission denied"},
                    {"status", 0}}));
    EXPECT_EQ(read_file_bytes(program), original);
    EXPECT_EQ(folder_names(), std::vector<std::string>{"tolvane-headless"});
    // A missing marker shows the script never ran.
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace tolvane
