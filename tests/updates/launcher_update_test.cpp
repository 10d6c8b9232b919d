/*
 * Tests checking for and installing launcher updates over HTTPS against a loopback server,
 * together with the version and date parsers the check uses. The fixture serves a release answer
 * and a package from two replies that each test rewrites, points the API base and the update key
 * at them, and puts an old launcher script into a temporary bin folder. Packages are signed with
 * the minisign tool using keys made once per process. Tests tamper with signatures, trusted
 * comments, downloads and keys, and expect the launcher file and its folder to stay as they were.
 * Commands go through the dispatcher, and their answers are awaited on a promise.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "http/http_client.h"
#include "state/app_state.h"
#include "state/file_io.h"
#include "state/json_text.h"
#include "support/loopback_server.h"
#include "support/minisign_tool.h"
#include "support/test_support.h"
#include "updates/launcher_update.h"
#include "updates/minisign.h"
#include "updates/release_date.h"
#include "updates/semantic_version.h"
#include "updates/updater.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LoopbackReply;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::TempDir;
using testing::TestApp;

// The route the check is served on; its last segment matches the running version, 0.1.0, which
// every info reports as "current".
constexpr std::string_view ENDPOINT = "/api/v1/launcher/update/linux/x86_64/0.1.0";
constexpr std::string_view PACKAGE_PATH = "/files/tolvane-launcher";
constexpr std::string_view OLD_LAUNCHER = "#!/bin/sh\necho old launcher\n";
// The exact message a check gives when the API base is not https.
constexpr std::string_view HTTPS_TEXT = "The configured updater endpoint must use a secure protocol like `https`.";

// What the shell did around an update: the restart "succeeds" so the command answers.
class RecordingLifecycle final : public AppLifecycle {
public:
    // Each call is kept as text, so a test can check that cleanup comes before restart and which
    // executable was restarted.
    void cleanup() override { calls.push_back("cleanup"); }
    std::expected<void, std::string> restart(const fs::path& executable) override
    {
        calls.push_back("restart " + executable.string());
        // Succeeds, so the install command answers instead of failing at the restart.
        return {};
    }
    std::vector<std::string> calls;
};

// Keys, certificate and signed packages shared by every test of the suite.
struct UpdateMaterial {
    // Declared first; members are built in order, so the certificate and the keys are made inside
    // this folder once it exists.
    TempDir folder;
    testing::LoopbackTls tls = testing::make_loopback_certificate(folder.path());
    testing::MinisignKey key = testing::make_minisign_key(folder / "keys", "release");
    testing::MinisignKey other_key = testing::make_minisign_key(folder / "keys", "other");
};

UpdateMaterial& material()
{
    // Made on first use and never destroyed, so the openssl and minisign runs happen once per
    // process and their files stay for every test.
    static auto* shared = new UpdateMaterial();
    return *shared;
}

std::string package_bytes(std::size_t size)
{
    // A runnable script padded with letters a to z chosen by position, then cut to exactly size;
    // 5000 gives the script line followed by letters up to byte 5000.
    std::string bytes = "#!/bin/sh\necho new launcher\n";
    while (bytes.size() < size) bytes += static_cast<char>('a' + bytes.size() % 26);
    bytes.resize(size);
    return bytes;
}

class LauncherUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("SSL_CERT_FILE", material().tls.certificate.c_str(), 1);
        test.state().http = std::make_shared<HttpClient>(api_client_config());
        test.state().download_http = std::make_shared<HttpClient>(download_client_config());
        ::unsetenv("SSL_CERT_FILE");
        // The API base is the TLS loopback server, so the check asks for ENDPOINT under https.
        test.state().api_env = server.url("/api/v1");
        fs::create_directories(executable.parent_path());
        write_file(executable, OLD_LAUNCHER);
        fs::permissions(executable, fs::perms(0755));
        test.app.lifecycle = &lifecycle;
        // Installs are verified against the release key and replace the temporary executable.
        test.app.updater = UpdaterSettings{material().key.public_key, executable};
        // Each handler returns the current reply when a request arrives, so a test can change
        // release_reply or package_reply between requests.
        server.on("GET", std::string(ENDPOINT), [this](const ReceivedRequest&) { return release_reply; });
        server.on("GET", std::string(PACKAGE_PATH), [this](const ReceivedRequest&) { return package_reply; });
    }

    static void write_file(const fs::path& path, std::string_view bytes)
    {
        // A failed assertion here ends only this helper; the test itself goes on.
        ASSERT_TRUE(write_atomic(path, bytes));
    }

    // Offers `version` with a package of these bytes, signed as given (by default: correctly).
    void offer(std::string_view version, const std::string& package, std::optional<std::string> signature_file = {})
    {
        // By default the trusted comment is "version:" followed by the offered version, the form
        // an install requires to match the offer.
        if (!signature_file)
            signature_file = sign(package, material().key, testing::SignatureFormat::Prehashed,
                                  "version:" + std::string(version));
        release_reply.status = 200;
        // The whole signature file text is Base64-encoded into "signature"; "url" points at the
        // package route of the same server.
        release_reply.body = dump_json(json{{"version", version},
                                            {"url", server.url(PACKAGE_PATH)},
                                            {"signature", testing::encode_base64(*signature_file)}});
        package_reply.status = 200;
        package_reply.body = package;
        package_reply.content_type = "application/octet-stream";
    }

    std::string sign(const std::string& bytes, const testing::MinisignKey& key = material().key,
                     testing::SignatureFormat format = testing::SignatureFormat::Prehashed,
                     std::string_view trusted_comment = "version:0.2.0")
    {
        // A new numbered file for each signature, so no signed input overwrites another.
        auto file = root / ("signed-" + std::to_string(signed_count++));
        write_file(file, bytes);
        return testing::minisign_signature(key, file, format, trusted_comment);
    }

    Result<std::optional<json>> check() { return check_launcher_update(test.app); }

    // dispatch_command hands the result to the callback, and the promise turns it into a value
    // this thread waits for; the callback holds answer by reference, which stays valid because
    // future.get() returns only after it has run.
    CommandResult command(std::string name)
    {
        std::promise<CommandResult> answer;
        auto future = answer.get_future();
        EXPECT_TRUE(dispatch_command(test.app, Invocation{std::move(name), json::object(), [&](CommandResult result) {
                                                              answer.set_value(std::move(result));
                                                          }}));
        return future.get();
    }

    std::size_t requests_to(std::string_view path) const
    {
        std::size_t count = 0;
        // Counts by the decoded path, so query text does not split the count.
        for (const auto& request : server.requests()) count += request.path == path;
        return count;
    }

    std::vector<std::string> progress_payloads() const
    {
        std::vector<std::string> payloads;
        for (const auto& event : test.events.events_named("launcher://progress")) payloads.push_back(event.payload_text);
        return payloads;
    }

    // Nothing but the executable is left in its folder, and it is unchanged.
    void expect_launcher_untouched()
    {
        EXPECT_EQ(read_file_bytes(executable), std::string(OLD_LAUNCHER));
        std::vector<std::string> names;
        // Lists the folder to show that no temporary package was left beside the executable.
        for (const auto& entry : fs::directory_iterator(executable.parent_path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"tolvane-launcher"});
    }

    // Declared first, so it is destroyed last, after the server and the app that use its files.
    TempDir root;
    // Before the app, so the clients' kept-alive connections are gone when it stops.
    LoopbackServer server{material().tls};
    TestApp test{root.path()};
    RecordingLifecycle lifecycle;
    fs::path executable = root / "bin" / "tolvane-launcher";
    // No update (204) and no package (404) until a test offers one.
    LoopbackReply release_reply{.status = 204};
    LoopbackReply package_reply{.status = 404};
    int signed_count = 0;
};

TEST(SemanticVersion, OrdersByPrecedence)
{
    auto version = [](std::string_view text) {
        auto parsed = parse_semantic_version(text);
        EXPECT_TRUE(parsed) << text;
        return parsed.value_or(SemanticVersion{});
    };
    // In ascending precedence: a pre-release ranks below its release, numeric identifiers compare
    // as numbers (beta.2 before beta.11), a numeric identifier ranks below an alphanumeric one
    // (alpha.1 before alpha.beta), and 0.10.0 ranks above 0.1.1.
    const char* ascending[] = {"0.0.9",        "0.1.0-alpha",  "0.1.0-alpha.1", "0.1.0-alpha.beta", "0.1.0-beta.2",
                               "0.1.0-beta.11", "0.1.0-rc.1", "0.1.0",         "0.1.1",            "0.10.0",
                               "1.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
        EXPECT_TRUE(compare_versions(version(ascending[i]), version(ascending[i + 1])) < 0)
            << ascending[i] << " < " << ascending[i + 1];
    // Build metadata after "+" plays no part in the comparison.
    EXPECT_TRUE(compare_versions(version("0.1.0+build.5"), version("0.1.0")) == 0);
    // Refused: missing parts, a "v" prefix, leading zeros in a number or a numeric pre-release
    // identifier, an empty pre-release or build, a fourth part, empty identifiers, and a major
    // number too large to hold.
    for (const char* bad : {"", "1", "1.2", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3.4", "1..3",
                            "1.2.3-a..b", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(ReleaseDate, ReadsRfc3339AndWritesTheInfoText)
{
    struct Case {
        const char* text;
        const char* written;
    };
    // The written form has the hour without a leading zero, the fraction with trailing zeros cut
    // but never shorter than ".0", and the offset as a sign and hh:mm:ss. A lowercase "t" and a
    // space are both read as the separator, and "-00:00" is written as +00:00:00.
    for (auto [text, written] : {Case{"2025-03-01T09:30:00Z", "2025-03-01 9:30:00.0 +00:00:00"},
                                 Case{"2024-02-29t23:05:09.120+05:30", "2024-02-29 23:05:09.12 +05:30:00"},
                                 Case{"2025-12-31T00:00:00.000000001-08:00", "2025-12-31 0:00:00.000000001 -08:00:00"},
                                 Case{"2025-03-01 09:30:00-00:00", "2025-03-01 9:30:00.0 +00:00:00"}}) {
        auto date = parse_rfc3339(text);
        ASSERT_TRUE(date) << text << ": " << date.error();
        EXPECT_EQ(release_date_text(*date), written);
    }
    // Refused: a date alone, 29 February in 2025, month 13, hour 24, no offset, an empty fraction,
    // an offset without a colon, trailing text, and free text.
    for (const char* bad : {"", "2025-03-01", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z", "2025-03-01T24:00:00Z",
                            "2025-03-01T09:30:00", "2025-03-01T09:30:00.Z", "2025-03-01T09:30:00+0530",
                            "2025-03-01T09:30:00Z trailing", "March 1, 2025"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST_F(LauncherUpdateTest, OfflineModeAsksNothingAndHasNothingToInstall)
{
    // With a fixtures folder set, the check finds nothing, the task and the install ask the server
    // nothing, and no event is sent.
    test.state().fixtures_dir = root.path();
    offer("0.2.0", package_bytes(100));
    auto found = check();
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    launcher_update_task(test.app);
    auto answer = command("launcher_install_update");
    ASSERT_FALSE(answer);
    EXPECT_EQ(json(answer.error()), (json{{"code", "no_update"}, {"message", "Already up to date"}, {"status", 0}}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(test.events.events().empty());
}

TEST_F(LauncherUpdateTest, AnHttpApiBaseIsRefusedWithoutTheCheckPrefix)
{
    // An http base is refused with the exact https message, without the "Couldn't check" prefix
    // other check failures carry.
    test.state().api_env = "http://127.0.0.1:9/api/v1";
    auto found = check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, "updater");
    EXPECT_EQ(found.error().message, HTTPS_TEXT);
    // A base that does not parse as an address fails with "Bad scheme", also without the prefix.
    test.state().api_env = "not an address";
    found = check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, "updater");
    EXPECT_FALSE(found.error().message.starts_with("Couldn't check")) << found.error().message;
    EXPECT_EQ(found.error().message, "Bad scheme");
    // The start-up task fails on the same base and sends no event.
    launcher_update_task(test.app);
    EXPECT_TRUE(test.events.events().empty());
}

TEST_F(LauncherUpdateTest, ReleaseAnswersAndWhatTheCheckMakesOfThem)
{
    // Any non-empty Base64 signature will do, as the check only requires the field to be set.
    auto signature = testing::encode_base64("x");
    json package = {{"url", server.url(PACKAGE_PATH)}, {"signature", signature}};
    struct Case {
        std::string name;
        LoopbackReply reply;
        std::optional<json> info;        // the info when an update is offered
        std::optional<std::string> error;  // the message when the check fails
    };
    auto release = [](json body) { return LoopbackReply{.body = dump_json(body)}; };
    // A release of 0.2.0 with the package at the top level, changed by `extra`.
    auto with = [&](json extra) {
        json body = {{"version", "0.2.0"}};
        body.update(package);
        body.update(extra);
        return body;
    };
    // A release of 0.2.0 with only these members besides the version.
    auto only = [](json members) {
        members["version"] = "0.2.0";
        return members;
    };
    auto offered = [](json info) { return std::optional<json>(std::move(info)); };
    // The info for 0.2.0 without notes or date: notes is empty text and date is null.
    const json plain_info = {{"current", "0.1.0"}, {"date", nullptr}, {"notes", ""}, {"version", "0.2.0"}};
    std::string prefix = "Couldn't check for launcher updates: ";
    // The platform cases show that "linux-x86_64-bin" is taken over "linux-x86_64" (the "unused"
    // string is never read), and that a platforms object with neither key fails the check even
    // though top-level url and signature are present.
    std::vector<Case> cases = {
        {"no content", LoopbackReply{.status = 204}, {}, {}},
        {"same version", release(with({{"version", "0.1.0"}})), {}, {}},
        {"lower version", release(with({{"version", "0.0.9"}})), {}, {}},
        {"pre-release of the running version", release(with({{"version", "0.1.0-rc.1"}})), {}, {}},
        {"higher, no notes", release(with(json::object())), offered(plain_info), {}},
        {"notes and date",
         release(with({{"notes", "Faster"}, {"pub_date", "2025-03-01T09:30:00Z"}})),
         offered({{"current", "0.1.0"}, {"date", "2025-03-01 9:30:00.0 +00:00:00"}, {"notes", "Faster"}, {"version", "0.2.0"}}),
         {}},
        {"platform with the package kind", release(only({{"platforms", {{"linux-x86_64-bin", package}, {"linux-x86_64", "unused"}}}})), offered(plain_info), {}},
        {"platform without the package kind", release(only({{"platforms", {{"linux-x86_64", package}}}})), offered(plain_info), {}},
        {"platform missing", release(with({{"platforms", {{"windows-x86_64-nsis", package}}}})), {},
         prefix + "the platform `linux-x86_64-bin` (or `linux-x86_64`) was not found in the `platforms` object of the "
                  "updater response"},
        {"no url", release(only({{"signature", signature}})), {}, prefix + "the `url` field was not set on the updater response"},
        {"no signature", release(only({{"url", server.url(PACKAGE_PATH)}})), {},
         prefix + "the `signature` field was not set on the updater response"},
        {"bad pub_date", release(with({{"pub_date", "2025-02-30T00:00:00Z"}})), {},
         prefix + "invalid value for `pub_date`: the day is out of range"},
        {"not JSON", LoopbackReply{.body = "<html>"}, {}, prefix + "Could not fetch a valid release JSON from the remote"},
        {"not an object", release(json::array()), {}, prefix + "Could not fetch a valid release JSON from the remote"},
        {"no version", release(package), {}, prefix + "Could not fetch a valid release JSON from the remote"},
        {"server error", LoopbackReply{.status = 500, .body = "{}"}, {}, prefix + "Could not fetch a valid release JSON from the remote"},
        {"over a megabyte", LoopbackReply{.body = "\"" + std::string(1024 * 1024, 'a') + "\""}, {}, std::nullopt},
    };
    for (auto& item : cases) {
        SCOPED_TRACE(item.name);
        release_reply = item.reply;
        // Cleared before each case, so the check below sees only what this case stored.
        test.state().pending_launcher_update.reset();
        auto found = check();
        // The message for an oversized answer is pinned only by its prefix.
        if (item.name == "over a megabyte") {
            ASSERT_FALSE(found);
            EXPECT_TRUE(found.error().message.starts_with(prefix)) << found.error().message;
            continue;
        }
        if (item.error) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().code, "updater");
            EXPECT_EQ(found.error().message, *item.error);
            // Status is 0 on these failures, even when the server answered 500.
            EXPECT_EQ(found.error().status, 0);
            continue;
        }
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(*found, item.info);
        EXPECT_EQ(test.state().pending_launcher_update.has_value(), item.info.has_value());
    }
    // The last release request asked for JSON and sent no Authorization header.
    auto request = server.requests().back();
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_FALSE(request.header("authorization"));
}

TEST_F(LauncherUpdateTest, AFoundUpdateStaysAcrossChecksThatFindNothing)
{
    offer("0.2.0", package_bytes(100));
    auto answer = command("launcher_check_update");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["version"], "0.2.0");
    // Keys are written sorted.
    EXPECT_EQ(dump_json(*answer), R"({"current":"0.1.0","date":null,"notes":"","version":"0.2.0"})");
    // A later answer of 204 makes the command answer null, while the update found earlier stays
    // pending.
    release_reply = LoopbackReply{.status = 204};
    answer = command("launcher_check_update");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    ASSERT_TRUE(test.state().pending_launcher_update);
    EXPECT_EQ(test.state().pending_launcher_update->version, "0.2.0");
}

TEST_F(LauncherUpdateTest, StartUpTaskWaitsThreeSecondsAndTellsThePageOnce)
{
    offer("0.3.0", package_bytes(100));
    launcher_update_task(test.app);
    // The task makes one 3-second sleep on the manual clock before it checks; a second run that
    // finds nothing sends no event.
    EXPECT_EQ(test.clock.sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)});
    auto events = test.events.events_named("launcher://update");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload_text, R"({"current":"0.1.0","date":null,"notes":"","version":"0.3.0"})");

    test.events.clear();
    release_reply = LoopbackReply{.status = 204};
    launcher_update_task(test.app);
    EXPECT_TRUE(test.events.events().empty());
}

TEST_F(LauncherUpdateTest, InstallRightAfterACheckReplacesTheExecutableAndRestarts)
{
    // 9192 bytes in 4096-byte pieces give progress at 4096, 8192 and 9192, each with the total
    // taken from Content-Length.
    auto package = package_bytes(9192);
    offer("0.2.0", package);
    package_reply.piece_size = 4096;
    // Pieces arrive 40 ms apart, and the expected payloads show one progress event for each piece.
    package_reply.piece_interval = std::chrono::milliseconds(40);
    ASSERT_TRUE(check());
    auto answer = command("launcher_install_update");
    ASSERT_TRUE(answer) << answer.error().dump();
    EXPECT_TRUE(answer->is_null());
    // An install right after a check uses the release found by that check: the endpoint is asked
    // only once.
    EXPECT_EQ(requests_to(ENDPOINT), 1u);
    EXPECT_EQ(read_file_bytes(executable), package);
    // The replaced executable keeps mode 0755.
    EXPECT_EQ(fs::status(executable).permissions() & fs::perms::all, fs::perms(0755));
    // cleanup is called before restart, and restart gets the executable's path.
    EXPECT_EQ(lifecycle.calls, (std::vector<std::string>{"cleanup", "restart " + executable.string()}));
    EXPECT_FALSE(test.state().pending_launcher_update);

    EXPECT_EQ(progress_payloads(), (std::vector<std::string>{R"({"downloaded":4096,"total":9192})",
                                                             R"({"downloaded":8192,"total":9192})",
                                                             R"({"downloaded":9192,"total":9192})"}));
}

TEST_F(LauncherUpdateTest, InstallWithoutACheckChecksFirstAndReportsAnUnknownTotalAsNull)
{
    auto package = package_bytes(9192);
    // A legacy-format signature is also accepted. Chunked transfer sends no Content-Length, so
    // each progress event reports a total of null.
    offer("0.2.0", package, sign(package, material().key, testing::SignatureFormat::Legacy));
    package_reply.chunked = true;
    package_reply.piece_size = 4096;
    package_reply.piece_interval = std::chrono::milliseconds(40);
    auto answer = command("launcher_install_update");
    ASSERT_TRUE(answer) << answer.error().dump();
    // With nothing found before, the install ran the check itself, once.
    EXPECT_EQ(requests_to(ENDPOINT), 1u);
    EXPECT_EQ(read_file_bytes(executable), package);
    EXPECT_EQ(progress_payloads(), (std::vector<std::string>{R"({"downloaded":4096,"total":null})",
                                                             R"({"downloaded":8192,"total":null})",
                                                             R"({"downloaded":9192,"total":null})"}));
}

TEST_F(LauncherUpdateTest, NothingNewerMeansAlreadyUpToDate)
{
    release_reply = LoopbackReply{.status = 204};
    auto answer = command("launcher_install_update");
    ASSERT_FALSE(answer);
    EXPECT_EQ(json(answer.error()), (json{{"code", "no_update"}, {"message", "Already up to date"}, {"status", 0}}));
    // An error status is reported with the same message as an answer that is not valid release
    // JSON.
    release_reply = LoopbackReply{.status = 500};
    answer = command("launcher_install_update");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error()["message"],
              "Couldn't check for launcher updates: Could not fetch a valid release JSON from the remote");
    // Both refusals leave the old launcher as it was.
    expect_launcher_untouched();
}

// Splits on "\n"; text after the last newline is dropped, and a minisign file ends in one.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Replaces one line of a signature file.
std::string with_line(const std::string& signature_file, std::size_t index, std::string line)
{
    // Every line gets "\n" back, so the rebuilt file ends in a newline as lines_of requires.
    auto lines = lines_of(signature_file);
    lines.at(index) = std::move(line);
    std::string text;
    for (const auto& each : lines) text += each + "\n";
    return text;
}

TEST_F(LauncherUpdateTest, ATamperedOrRefusedPackageLeavesTheLauncherAsItWas)
{
    auto package = package_bytes(5000);
    auto good = sign(package);
    auto changed = package;
    // Flips the lowest bit of one byte in the middle of the package.
    changed[2500] ^= 1;
    // The second line of the signature file holds the Base64 signature blob.
    auto blob = decode_base64(lines_of(good).at(1)).value();
    struct Case {
        std::string name;
        std::string served;
        std::string signature_file;
        std::string reason;
    };
    auto other_algorithm = blob;
    // Changing the blob's second byte is what the install reports as an unsupported algorithm.
    other_algorithm[1] = 'X';
    std::vector<Case> cases = {
        {"one byte changed", changed, good, "the signature does not match the package"},
        {"signature of another file", package, sign(package_bytes(5001)), "the signature does not match the package"},
        {"another key", package, sign(package, material().other_key), "the package was signed with another key"},
        {"trusted comment changed", package, with_line(good, 2, "trusted comment: tolvane launcher 9.9.9"),
         "the signature's trusted comment does not match its global signature"},
        {"truncated", package, good.substr(0, good.size() / 2), "the signature is not a minisign signature file"},
        {"other algorithm", package, with_line(good, 1, testing::encode_base64(other_algorithm)),
         "the signature uses an unsupported algorithm"},
    };
    for (auto& item : cases) {
        SCOPED_TRACE(item.name);
        // The signature file is passed in, so offer does not make its default one.
        offer("0.2.0", item.served, item.signature_file);
        auto answer = command("launcher_install_update");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error()["code"], "updater");
        auto message = answer.error()["message"].get<std::string>();
        EXPECT_TRUE(message.starts_with("Launcher update failed: " + item.reason)) << message;
        expect_launcher_untouched();
        EXPECT_FALSE(test.state().pending_launcher_update);
    }
    // Every install checked again.
    EXPECT_EQ(requests_to(ENDPOINT), cases.size());
    // No failed install reached cleanup or restart.
    EXPECT_TRUE(lifecycle.calls.empty());
}

TEST_F(LauncherUpdateTest, DownloadFailuresAndTheSizeCapLeaveTheLauncherAsItWas)
{
    auto package = package_bytes(2000);
    offer("0.2.0", package);
    package_reply.status = 404;
    auto answer = command("launcher_install_update");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error()["message"], "Launcher update failed: Download request failed with status: 404");
    expect_launcher_untouched();

    package_reply.status = 200;
    // 513 MiB is declared, just past the 536870912-byte (512 MiB) cap, so the download is refused
    // before any progress event.
    package_reply.declared_length = 513ull * 1024 * 1024;
    answer = command("launcher_install_update");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error()["message"], "Launcher update failed: The response body is larger than 536870912 bytes");
    expect_launcher_untouched();
    EXPECT_TRUE(test.events.events_named("launcher://progress").empty());
}

TEST_F(LauncherUpdateTest, ABuildWithoutAKeyChecksButInstallsNothing)
{
    // An empty key refuses the install before anything is downloaded, although the check itself
    // still finds the update.
    test.app.updater.public_key.clear();
    offer("0.2.0", package_bytes(100));
    auto found = check();
    ASSERT_TRUE(found && *found);
    auto answer = command("launcher_install_update");
    ASSERT_FALSE(answer);
    EXPECT_EQ(json(answer.error()),
              (json{{"code", "updater"},
                    {"message", "Launcher update failed: this build of the launcher has no update key, so it cannot "
                                "install updates"},
                    {"status", 0}}));
    // A key that is no minisign key is refused just as early.
    test.app.updater.public_key = testing::encode_base64("Ed-not-a-key");
    answer = command("launcher_install_update");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error()["message"],
              "Launcher update failed: the update key of this build is not a minisign public key");
    // Neither refusal fetched the package.
    EXPECT_EQ(requests_to(PACKAGE_PATH), 0u);
    expect_launcher_untouched();
}

TEST_F(LauncherUpdateTest, TheTrustedCommentMustNameTheOfferedVersion)
{
    auto package = package_bytes(3000);
    // Turns each "\n" into "\r\n", to show that the trusted comment is still read from a file with
    // CRLF line ends.
    auto crlf = [](const std::string& text) {
        std::string out;
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    struct Case {
        std::string name;
        std::string trusted_comment;
        bool crlf_line_ends;
        std::optional<std::string> refusal;  // the reason when the install is refused
    };
    // The refusal names the required field in parentheses, here with the offered version.
    const std::string no_version = "the signature's trusted comment names no version (version:0.2.0)";
    // The version must be its own field starting with "version:", with fields split by blanks or
    // tabs: "appversion:" does not count, a trailing blank is fine, a pre-release differs from its
    // release, and two version fields are refused even when one of them matches.
    std::vector<Case> cases = {
        {"no version field", "tolvane launcher 0.2.0", false, no_version},
        {"a field that only ends in version", "appversion:0.2.0", false, no_version},
        {"other version", "version:0.1.5", false, "the package is signed as version 0.1.5, not the offered version 0.2.0"},
        {"a pre-release of the offered version", "version:0.2.0-rc.1", false,
         "the package is signed as version 0.2.0-rc.1, not the offered version 0.2.0"},
        {"two versions", "version:0.2.0 version:0.1.5", false, "the signature's trusted comment names more than one version"},
        {"equal version", "version:0.2.0", false, {}},
        {"trailing blank", "tolvane version:0.2.0 ", false, {}},
        {"CRLF line ends", "version:0.2.0", true, {}},
        {"tab-separated fields", "timestamp:1700000000\tversion:0.2.0\tfile:tolvane-launcher", false, {}},
    };
    for (auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Resets the launcher and the recorded calls, since each accepted case replaces the
        // executable and restarts.
        write_file(executable, OLD_LAUNCHER);
        lifecycle.calls.clear();
        auto signature_file = sign(package, material().key, testing::SignatureFormat::Prehashed, item.trusted_comment);
        offer("0.2.0", package, item.crlf_line_ends ? crlf(signature_file) : signature_file);
        auto answer = command("launcher_install_update");
        if (item.refusal) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error()["code"], "updater");
            auto message = answer.error()["message"].get<std::string>();
            EXPECT_TRUE(message.starts_with("Launcher update failed: " + *item.refusal)) << message;
            expect_launcher_untouched();
            EXPECT_TRUE(lifecycle.calls.empty());
            continue;
        }
        ASSERT_TRUE(answer) << answer.error().dump();
        EXPECT_EQ(read_file_bytes(executable), package);
        EXPECT_EQ(lifecycle.calls.size(), 2u);
    }
}

// Holds an advisory lock on a file the way a running launcher holds its package.
class HeldLock {
public:
    // Opens the file read-only and takes an exclusive lock without blocking; the assertion fails
    // if the lock is already held. Closing the descriptor drops the lock.
    explicit HeldLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC))
    {
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldLock() { ::close(fd_); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

TEST_F(LauncherUpdateTest, LeftoversOfInterruptedUpdatesGoUnlessARunningLauncherHoldsThem)
{
    fs::path folder = executable.parent_path();
    // Named like an update package: a dot, the executable's name, ".update-" and twelve lowercase
    // hex digits.
    auto stale = folder / ".tolvane-launcher.update-0123456789ab";
    auto held = folder / ".tolvane-launcher.update-abcdefabcdef";
    write_file(stale, "half a launcher");
    write_file(held, "a launcher being written");
    // Names this program never gives its packages, a link and a folder stay whatever they are.
    auto outside = root / "outside";
    write_file(outside, "keep");
    // Names the sweep must leave: eleven or thirteen digits, uppercase hex, a trailing "~",
    // another prefix, and no leading dot.
    std::vector<fs::path> kept = {folder / ".tolvane-launcher.update-0123456789a",
                                  folder / ".tolvane-launcher.update-0123456789abc",
                                  folder / ".tolvane-launcher.update-0123456789AB",
                                  folder / ".tolvane-launcher.update-0123456789ab~",
                                  folder / ".other.update-0123456789ab",
                                  folder / "tolvane-launcher.update-0123456789ab"};
    for (const auto& file : kept) write_file(file, "not ours");
    // A link and a folder that do carry a package's name are kept as well, and the link's target
    // keeps its text.
    fs::create_symlink(outside, folder / ".tolvane-launcher.update-fedcba987654");
    fs::create_directory(folder / ".tolvane-launcher.update-aaaaaaaaaaaa");
    kept.push_back(folder / ".tolvane-launcher.update-fedcba987654");
    kept.push_back(folder / ".tolvane-launcher.update-aaaaaaaaaaaa");
    {
        HeldLock lock(held);
        // The stale package goes, and the locked one stays while the lock is held.
        remove_stale_update_packages(executable);
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_TRUE(fs::exists(held));
    }
    // symlink_status tests the link itself, not the file it points to.
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << file;
    EXPECT_EQ(read_file_bytes(outside), "keep");

    // The next update sweeps too, and a sweep running through its download leaves its own
    // package alone.
    auto package = package_bytes(9192);
    offer("0.2.0", package);
    package_reply.piece_size = 1024;
    package_reply.piece_interval = std::chrono::milliseconds(20);
    std::atomic<bool> installing = true;
    // Sweeps over and over while the install downloads; the install still succeeding shows the
    // sweep left the package being written.
    std::thread sweeper([&] {
        while (installing) remove_stale_update_packages(executable);
    });
    auto answer = command("launcher_install_update");
    installing = false;
    sweeper.join();
    ASSERT_TRUE(answer) << answer.error().dump();
    EXPECT_EQ(read_file_bytes(executable), package);
    // The lock was dropped when its scope ended, and the file was gone by the time this install
    // finished.
    EXPECT_FALSE(fs::exists(held));
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << file;
}

}  // namespace
}  // namespace tolvane
