#include "installer/build_download.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cache/response_cache.h"
#include "http/http_client.h"
#include "installer/download_queue.h"
#include "state/app_state.h"
#include "state/settings_store.h"
#include "support/download_support.h"
#include "support/loopback_server.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LoopbackReply;
using testing::LoopbackServer;
using testing::ReceivedRequest;

class BuildDownloadTest : public testing::DownloadTest {
protected:
    // The build served at "/build" by a handler that honours ranges.
    json served_build(std::string body_bytes)
    {
        // Kept in the fixture because the handler reads it through this at request time, after
        // this call has returned.
        bytes = std::move(body_bytes);
        server.on("GET", "/build", [this](const ReceivedRequest& request) { return testing::ranged_reply(bytes, request); });
        // The description carries size and digest, so the download can check both; tests that need
        // a build without them edit this JSON or write their own.
        return json{{"id", 42}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}, {"download_url", server.url("/build")}};
    }

    // The client's kept connections are closed, so a server stops without waiting for them.
    void drop_connections() { state().download_http = std::make_shared<HttpClient>(state().download_http->config()); }
    // TearDown runs before the members are destroyed, so the kept connections are closed before
    // server stops; a test with a second server of its own calls drop_connections before that
    // server leaves scope.
    void TearDown() override { drop_connections(); }

    // A server keeps a silent connection open for a while: one that closed it after a few
    // milliseconds dropped a request that a busy machine sent later than that.
    LoopbackServer server{std::nullopt, std::chrono::seconds(30)};
    // The body the fixture's handlers serve; a test that sets it directly does so before the first
    // request.
    std::string bytes;
};

TEST_F(BuildDownloadTest, FreshDownloadWritesFileMarkerAndReports)
{
    // 3 * 1024 * 1024 + 17 = 3,145,745 bytes, the size the marker below must record.
    auto build = served_build(testing::pattern_bytes(3 * 1024 * 1024 + 17));
    auto job = queue_job("abc", build);

    auto outcome = download_build(app(), job, part_of(job));

    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, DownloadOutcome::Completed);
    EXPECT_EQ(sha256_hex(testing::file_text(part_of(job))), sha256_hex(bytes));
    // The marker holds build id, digest and size as compact JSON with its keys in alphabetical
    // order, as nlohmann::json dumps an object; later tests show that a part is resumed only when
    // its marker matches the build.
    EXPECT_EQ(testing::file_text(partial_marker_path(part_of(job))),
              R"({"build_id":42,"sha256":")" + sha256_hex(bytes) + R"(","size":3145745})");
    // A fresh download sends one request without Range, asks for identity encoding so the bytes
    // received are the file's own, and carries no token because no sign-in was set.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.requests()[0].header("range"));
    EXPECT_EQ(server.requests()[0].header("accept-encoding"), "identity");
    EXPECT_FALSE(server.requests()[0].header("authorization"));
    // The final event is verifying, reported with the full byte count.
    auto last = progress_events().back();
    EXPECT_EQ(last["phase"], "verifying");
    EXPECT_EQ(last["downloaded"], bytes.size());
}

// What the server does with a request for the rest of a kept partial file.
enum class ServerFault { None, IgnoreRange, WrongRangeStart, ShortBody, LongBody, DeclaresLess, RangeNotSatisfiable, ServerError };

// One row of the resume table: the fault, whether the build states its size, the error code
// expected, and what must be on disk and on the wire afterwards.
struct FaultCase {
    const char* name;
    ServerFault fault;
    // False drops size from the build JSON.
    bool build_has_size;
    std::string code;  // empty: completes
    // Whether the part file still exists after the call; the marker is expected to exist in every
    // row.
    bool partial_kept;
    // True when the server must have sent at least 2,000,000 body bytes in total, a whole file,
    // instead of only the 1,700,000 that were missing.
    bool whole_body_resent;
};

class ServerFaults : public BuildDownloadTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    // Starts from the correct ranged reply and spoils it as the fault says.
    LoopbackReply answer(const ReceivedRequest& request, ServerFault fault)
    {
        auto reply = testing::ranged_reply(bytes, request);
        // Empty when the request has no Range, so faults that need a range leave a plain
        // whole-file request untouched.
        auto start = testing::range_start(request);
        switch (fault) {
        case ServerFault::None: break;
        // The whole body, as if no range had been asked for.
        case ServerFault::IgnoreRange: return LoopbackReply{.body = bytes};
        case ServerFault::WrongRangeStart:
            // Only a ranged request is skewed: for bytes=300000- the body starts at 299,900 and
            // Content-Range says bytes 299900-1999999/2000000, overlapping the kept part by 100
            // bytes.
            if (start) {
                reply.body = bytes.substr(*start - 100);
                reply.headers = {{"Content-Range", "bytes " + std::to_string(*start - 100) + "-1999999/2000000"}};
            }
            break;
        case ServerFault::ShortBody:
            // Half the body is sent while the declared length stays whole, so the body ends early:
            // 850,000 of a declared 1,700,000 for the first resume.
            reply.body.resize(reply.body.size() / 2);
            reply.declared_length = reply.body.size() * 2;
            break;
        case ServerFault::LongBody:
            // Appends 5,000 bytes, so a resumed file would hold 2,005,000 bytes against a size of
            // 2,000,000.
            reply.body += std::string(5000, 'x');
            break;
        case ServerFault::DeclaresLess:
            // Declares 1,000 bytes fewer than the body holds: 1,699,000 for a 1,700,000-byte
            // resume.
            reply.declared_length = reply.body.size() - 1000;
            break;
        case ServerFault::RangeNotSatisfiable:
            // Only a ranged request gets 416; a request without Range still gets the whole file.
            if (start) return LoopbackReply{.status = 416};
            break;
        // Fails every request, ranged or not.
        case ServerFault::ServerError: return LoopbackReply{.status = 503};
        }
        return reply;
    }
};

TEST_P(ServerFaults, ResumeOfAKeptPrefix)
{
    const auto& c = GetParam();
    bytes = testing::pattern_bytes(2'000'000);
    auto fault = c.fault;
    // Body bytes handed out across all requests; atomic because the handler runs on the server's
    // side while this thread is blocked in download_build.
    std::atomic<std::uint64_t> served{0};
    server.on("GET", "/build", [this, fault, &served](const ReceivedRequest& request) {
        auto reply = answer(request, fault);
        served += reply.body.size();
        return reply;
    });
    // Written by hand rather than with served_build so a row can leave the size out.
    json build{{"id", 42}, {"sha256", sha256_hex(bytes)}, {"download_url", server.url("/build")}};
    if (c.build_has_size) build["size"] = bytes.size();
    auto job = queue_job("abc", build);
    // The first 300,000 bytes are kept with a marker, so the first request must resume at byte
    // 300,000.
    keep_partial(job, bytes.substr(0, 300'000));

    auto outcome = download_build(app(), job, part_of(job));

    ASSERT_GE(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("range"), "bytes=300000-");
    if (c.code.empty()) {
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(*outcome, DownloadOutcome::Completed);
        EXPECT_EQ(sha256_hex(testing::file_text(part_of(job))), sha256_hex(bytes));
        // Reading the kept part back may outlast the transfer: "verifying" covers that, once.
        auto events = progress_events();
        // Counts events whose phase, through the projection, equals verifying.
        EXPECT_EQ(std::ranges::count(events, "verifying", [](const json& e) { return e["phase"]; }), 1);
        EXPECT_EQ(events.back()["phase"], "verifying");
    } else {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, c.code) << outcome.error().message;
    }
    EXPECT_EQ(fs::exists(part_of(job)), c.partial_kept);
    EXPECT_TRUE(fs::exists(partial_marker_path(part_of(job))));
    // served > 1,999,999 holds only once 2,000,000 bytes were sent: an honoured resume sends
    // 1,700,000 and LongBody 1,705,000, while IgnoredRange sends 2,000,000 in its one reply.
    EXPECT_EQ(served > 1'700'000 + 300'000 - 1, c.whole_body_resent) << served;
}

// Faults that still deliver correct bytes complete, all but Honoured after a whole body is served;
// a short body or a 503 fails with download_failed and keeps the part for a later resume; a body
// that ends past the size fails with size_mismatch and deletes the part.
INSTANTIATE_TEST_SUITE_P(
    BuildDownload, ServerFaults,
    ::testing::Values(FaultCase{"Honoured", ServerFault::None, true, "", true, false},
                      FaultCase{"IgnoredRange", ServerFault::IgnoreRange, true, "", true, true},
                      FaultCase{"WrongRangeStart", ServerFault::WrongRangeStart, true, "", true, true},
                      FaultCase{"ShortBody", ServerFault::ShortBody, true, "download_failed", true, false},
                      FaultCase{"LongBody", ServerFault::LongBody, true, "size_mismatch", false, false},
                      FaultCase{"DeclaresLess", ServerFault::DeclaresLess, true, "size_mismatch", false, false},
                      FaultCase{"RangeNotSatisfiableWithoutSize", ServerFault::RangeNotSatisfiable, false, "", true, true},
                      FaultCase{"ServerError", ServerFault::ServerError, true, "download_failed", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BuildDownloadTest, ErrorTexts)
{
    // Queues the description as job abc and runs one download, returning its result.
    auto run = [&](json build) {
        auto job = queue_job("abc", std::move(build));
        return download_build(app(), job, part_of(job));
    };
    server.on("GET", "/missing", [](const ReceivedRequest&) { return LoopbackReply{.status = 404}; });
    server.on("GET", "/short", [](const ReceivedRequest&) {
        return LoopbackReply{.body = std::string(1000, 'a'), .declared_length = 5000};
    });

    // The HTTP status goes into the message and is kept in status.
    auto missing = run(json{{"id", 1}, {"download_url", server.url("/missing")}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Download failed (HTTP 404)");
    EXPECT_EQ(missing.error().status, 404);

    auto refused = run(json{{"id", 2}, {"download_url", testing::refused_base() + "/x"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "download_failed");
    EXPECT_EQ(refused.error().message, "Download failed: can't connect");

    // Only url is given, so it serves as the address; 1,000 of 5,000 declared bytes end the body
    // early.
    auto short_body = run(json{{"id", 3}, {"url", server.url("/short")}});
    ASSERT_FALSE(short_body);
    EXPECT_EQ(short_body.error().message, "Download interrupted: network error");

    // An empty address gives no_url rather than a network error.
    auto no_url = run(json{{"id", 4}, {"download_url", ""}});
    ASSERT_FALSE(no_url);
    EXPECT_EQ(no_url.error().code, "no_url");
    EXPECT_EQ(no_url.error().message, "This build has no download link");

    // A scheme that is neither http nor fixture ends in the generic network error text.
    auto other_scheme = run(json{{"id", 5}, {"download_url", "ftp://127.0.0.1/x"}});
    ASSERT_FALSE(other_scheme);
    EXPECT_EQ(other_scheme.error().message, "Download failed: network error");
}

TEST_F(BuildDownloadTest, SecondAddressContinuesWhatTheFirstLeft)
{
    auto build = served_build(testing::pattern_bytes(400'000));
    // The first address sends 100,000 of 400,000 declared bytes and then ends.
    server.on("GET", "/broken", [this](const ReceivedRequest&) {
        return LoopbackReply{.body = bytes.substr(0, 100'000), .declared_length = bytes.size()};
    });
    // download_url is tried first and url second, as the request order below shows.
    build["download_url"] = server.url("/broken");
    build["url"] = server.url("/build");
    auto job = queue_job("abc", build);

    auto outcome = download_build(app(), job, part_of(job));

    ASSERT_TRUE(outcome) << outcome.error().message;
    auto requests = server.requests();
    // The second request resumes at byte 100,000, so what the first address delivered is kept
    // rather than fetched again.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/build");
    EXPECT_EQ(requests[1].header("range"), "bytes=100000-");
    EXPECT_EQ(sha256_hex(testing::file_text(part_of(job))), sha256_hex(bytes));
}

TEST_F(BuildDownloadTest, KeptFilesAndWhatTheyCost)
{
    // A 1,000-byte build; each step below reuses the same job and part path.
    auto build = served_build(testing::pattern_bytes(1000));
    auto job = queue_job("abc", build);

    // A partial file without a marker starts over.
    keep_partial(job, bytes.substr(0, 300), /*with_marker=*/false);
    ASSERT_TRUE(download_build(app(), job, part_of(job)));
    EXPECT_FALSE(server.requests().back().header("range"));

    // A marker of another build starts over too.
    keep_partial(job, bytes.substr(0, 300));
    // The id is written as 42.0 where the download writes 42, and that is enough for the part to
    // be fetched again.
    testing::write_text(partial_marker_path(part_of(job)), R"({"build_id":42.0,"sha256":")" + sha256_hex(bytes) +
                                                               R"(","size":1000})");
    ASSERT_TRUE(download_build(app(), job, part_of(job)));
    EXPECT_FALSE(server.requests().back().header("range"));

    // Longer than the build: deleted and fetched whole.
    keep_partial(job, bytes + "extra");
    ASSERT_TRUE(download_build(app(), job, part_of(job)));
    EXPECT_FALSE(server.requests().back().header("range"));
    // Three downloads so far, each one whole request.
    EXPECT_EQ(server.requests().size(), 3u);

    // Exactly whole: no request, straight to "verifying".
    keep_partial(job, bytes);
    // Drops the events of earlier runs so the count below sees only this call.
    clear_events();
    ASSERT_TRUE(download_build(app(), job, part_of(job)));
    EXPECT_EQ(server.requests().size(), 3u);
    ASSERT_EQ(progress_events().size(), 1u);
    EXPECT_EQ(progress_events()[0]["phase"], "verifying");
}

TEST_F(BuildDownloadTest, AKeptPartChangedOnDiskFailsTheDigest)
{
    auto build = served_build(testing::pattern_bytes(2'000'000));
    auto job = queue_job("abc", build);
    // Flips the lowest bit of the first, a middle and the last kept byte; the digest covers the
    // kept prefix too, so each change must be caught.
    for (std::size_t flipped : {std::size_t{0}, std::size_t{150'000}, std::size_t{299'999}}) {
        auto kept = bytes.substr(0, 300'000);
        kept[flipped] = static_cast<char>(kept[flipped] ^ 0x01);
        keep_partial(job, kept);

        auto outcome = download_build(app(), job, part_of(job));

        ASSERT_FALSE(outcome) << flipped;
        EXPECT_EQ(outcome.error().code, "checksum_mismatch") << flipped;
        // The changed part is still resumed at byte 300,000, since its marker matches; the change
        // shows only in the final digest.
        EXPECT_EQ(server.requests().back().header("range"), "bytes=300000-");
        // A failed digest deletes both part and marker, so the next attempt starts from nothing.
        EXPECT_FALSE(fs::exists(part_of(job)));
        EXPECT_FALSE(fs::exists(partial_marker_path(part_of(job))));
    }
}

TEST_F(BuildDownloadTest, DigestChecks)
{
    auto build = served_build(testing::pattern_bytes(5000));
    // Upper-case hex is accepted, so letter case does not matter in the comparison.
    build["sha256"] = testing::upper(sha256_hex(bytes));
    auto job = queue_job("abc", build);
    ASSERT_TRUE(download_build(app(), job, part_of(job)));

    // A wrong 64-digit digest and one far too short give the same code and message.
    for (const auto& wrong : {std::string(64, '0'), std::string("abc")}) {
        build["sha256"] = wrong;
        auto bad = queue_job("abc", build);
        auto outcome = download_build(app(), bad, part_of(bad));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, "checksum_mismatch");
        EXPECT_EQ(outcome.error().message, "Downloaded file failed verification (sha256). Try again.");
        EXPECT_FALSE(fs::exists(part_of(bad)));
        EXPECT_FALSE(fs::exists(partial_marker_path(part_of(bad))));
    }
}

TEST_F(BuildDownloadTest, TokenGoesOnlyToTheStoreHost)
{
    auto build = served_build(testing::pattern_bytes(100));
    set_auth(state(), Auth{"secret", json::object()});
    struct Case {
        std::string api_base;
        std::string download_url;
        bool token_sent;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/api/v1", server.url("/build"), true},         // same host, other port
        {"https://127.0.0.1/api/v1", server.url("/build"), false},         // store over https, download over http
        {"http://localhost:1/api/v1", server.url("/build"), false},        // another host
        {"http://127.0.0.1:1/api/v1", server.localhost_url("/build"), false},
    };
    for (const auto& c : cases) {
        state().api_env = c.api_base;
        build["download_url"] = c.download_url;
        auto job = queue_job("abc", build);
        // Removes the part left by the previous row so each row makes a fresh request.
        std::error_code ignored;
        fs::remove(part_of(job), ignored);
        auto downloaded = download_build(app(), job, part_of(job));
        ASSERT_TRUE(downloaded) << c.api_base << " " << c.download_url << ": " << downloaded.error().message;
        EXPECT_EQ(server.requests().back().header("authorization").has_value(), c.token_sent) << c.api_base;
        if (c.token_sent) {
            EXPECT_EQ(server.requests().back().header("authorization"), "Bearer secret");
        }
    }

    // A redirect to another host or port never carries the token.
    LoopbackServer elsewhere{std::nullopt, std::chrono::seconds(30)};
    elsewhere.on("GET", "/build", [this](const ReceivedRequest& request) { return testing::ranged_reply(bytes, request); });
    // /moved, on the token's host, redirects to elsewhere, addressed as localhost on another port.
    server.on("GET", "/moved", [&](const ReceivedRequest&) {
        return LoopbackReply{.status = 302, .headers = {{"Location", elsewhere.localhost_url("/build")}}};
    });
    state().api_env = "http://127.0.0.1:1/api/v1";
    build["download_url"] = server.url("/moved");
    auto job = queue_job("moved", build);
    ASSERT_TRUE(download_build(app(), job, part_of(job)));
    // The first hop, on the store's host, still carries the token.
    EXPECT_TRUE(server.requests().back().header("authorization"));
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_FALSE(elsewhere.requests()[0].header("authorization"));

    // Signed out: no authorization header at all.
    set_auth(state(), std::nullopt);
    build["download_url"] = server.url("/build");
    auto signed_out = queue_job("out", build);
    ASSERT_TRUE(download_build(app(), signed_out, part_of(signed_out)));
    EXPECT_FALSE(server.requests().back().header("authorization"));
    // Closes kept connections, including those to elsewhere, before elsewhere leaves scope and
    // stops.
    drop_connections();
}

TEST_F(BuildDownloadTest, PauseAndCancelReachAStalledBody)
{
    bytes = testing::pattern_bytes(1'000'000);
    server.on("GET", "/build", [this](const ReceivedRequest& request) {
        auto reply = testing::ranged_reply(bytes, request);
        // Each reply sends 200,000 body bytes and then stalls.
        reply.stall_after = 200'000;
        return reply;
    });
    json build{{"id", 42}, {"size", bytes.size()}, {"download_url", server.url("/build")}};

    // Without a kept part, and with one that is read back while the rest arrives.
    struct Case {
        bool cancel;
        std::size_t kept;
    };
    // Pause and cancel, each without a kept part and with 600,000 bytes kept.
    for (auto [cancel, kept] : {Case{false, 0}, Case{true, 0}, Case{false, 600'000}, Case{true, 600'000}}) {
        auto job = queue_job(cancel ? "cancel" : "pause", build);
        if (kept > 0) keep_partial(job, bytes.substr(0, kept));
        std::optional<Result<DownloadOutcome>> outcome;
        // On its own thread because download_build does not return while the body is stalled and
        // no flag is set.
        std::thread download([&] { outcome = download_build(app(), job, part_of(job)); });
        // Waits for one stalled reply, so the flags are set while the body is stuck rather than
        // before it started.
        ASSERT_TRUE(server.wait_for_held(1));
        // Both flags at once: the cancel wins. A body that never moves again must not hold them
        // back: a pause that is not seen leaves the join, and the test, hanging.
        job.control->paused = true;
        if (cancel) job.control->cancelled = true;
        download.join();
        ASSERT_TRUE(outcome && *outcome);
        EXPECT_EQ(**outcome, cancel ? DownloadOutcome::Cancelled : DownloadOutcome::Paused);
        // However much of what the server sent before its stall had arrived, the part holds it in order.
        auto part = testing::file_text(part_of(job));
        EXPECT_GE(part.size(), kept);
        // A resume from 600,000 stalls after 200,000 more bytes, so that part ends between 600,000
        // and 800,000 bytes.
        EXPECT_LE(part.size(), kept + 200'000);
        EXPECT_EQ(sha256_hex(part), sha256_hex(bytes.substr(0, part.size())));
        EXPECT_TRUE(fs::exists(partial_marker_path(part_of(job))));
        // Lets the held reply go before the next case starts.
        server.release();
    }
}

TEST_F(BuildDownloadTest, FixtureCopies)
{
    auto fixtures = dir.path() / "fixtures";
    fs::create_directories(fixtures / "builds");
    testing::write_text(fixtures / "builds" / "tiny.bin", "0123456789");
    testing::write_text(dir.path() / "outside.bin", "secret");
    // A link inside builds that points at a file outside the fixtures folder.
    fs::create_symlink(dir.path() / "outside.bin", fixtures / "builds" / "link.bin");
    json build{{"id", 9}, {"size", 10}, {"download_url", "fixture://builds/tiny.bin"}};

    auto disabled = queue_job("abc", build);
    auto off = download_build(app(), disabled, part_of(disabled));
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message, "fixtures disabled");

    state().fixtures_dir = fixtures;
    // Each is refused: .. leaving the folder, .. even when it lands back inside, an empty path, an
    // absolute path and a link.
    for (const char* rest : {"../outside.bin", "builds/../builds/tiny.bin", "", "/etc/hostname", "builds/link.bin"}) {
        build["download_url"] = std::string("fixture://") + rest;
        auto job = queue_job("abc", build);
        auto refused = download_build(app(), job, part_of(job));
        ASSERT_FALSE(refused) << rest;
        EXPECT_EQ(refused.error().message, "bad fixture path") << rest;
    }

    build["download_url"] = "fixture://builds/none.bin";
    auto missing_job = queue_job("abc", build);
    auto missing = download_build(app(), missing_job, part_of(missing_job));
    ASSERT_FALSE(missing);
    // The missing file's message carries the system's error text after fixture:.
    EXPECT_EQ(missing.error().message, "fixture: No such file or directory");

    build["download_url"] = "fixture://builds/tiny.bin";
    auto job = queue_job("abc", build);
    auto copied = download_build(app(), job, part_of(job));
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(testing::file_text(part_of(job)), "0123456789");
    // One byte per step below 120 bytes, 50 ms between steps.
    EXPECT_EQ(test_app.clock.sleeps(), std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(50)));
}

TEST(ProgressMeter, PacesAndSmoothsTheRate)
{
    testing::TempDir dir;
    testing::TestApp test_app(dir.path());
    auto& app = test_app.app;
    {
        // Added under downloads_mutex like other changes to the shared list; its total of 77 is
        // what a report with total 0 falls back to, as the first event shows.
        std::lock_guard lock(test_app.state().downloads_mutex);
        test_app.state().downloads.entries.push_back(DownloadProgress{"a", "A", "1", "queued", 0, 77, 0, {}, false});
    }
    ProgressMeter meter{0, 0, test_app.clock.now()};

    // 149 ms after the start is too soon: no event, and last_bytes stays 0, so the next rate is
    // measured from the start.
    test_app.clock.advance(std::chrono::milliseconds(149));
    report_download_progress(meter, app, "a", 500, 0);
    EXPECT_TRUE(test_app.events.events().empty());
    EXPECT_EQ(meter.last_bytes, 0u);

    test_app.clock.advance(std::chrono::milliseconds(851));
    // 1,000 bytes at 1,000 ms after the start gives bps 1000, with total 77 from the entry.
    report_download_progress(meter, app, "a", 1000, 0);
    test_app.clock.advance(std::chrono::seconds(1));
    // This second moves 2,000 bytes, yet bps is 1300, between the earlier 1000 and this 2000: the
    // rate is smoothed across reports, not taken from the last second alone.
    report_download_progress(meter, app, "a", 3000, 5000);

    auto events = test_app.events.events_named("dl://progress");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload["bps"], 1000);
    EXPECT_EQ(events[0].payload["total"], 77);
    EXPECT_EQ(events[0].payload["phase"], "downloading");
    EXPECT_EQ(events[1].payload["bps"], 1300);
    EXPECT_EQ(events[1].payload["total"], 5000);
    EXPECT_EQ(events[1].payload["downloaded"], 3000);
}

TEST(UrlHost, HostsAndErrors)
{
    // The host is lower-cased and the port dropped; text that is not a URL gives no value.
    EXPECT_EQ(url_host("https://Store.Example:8443/x"), "store.example");
    EXPECT_EQ(url_host("http://127.0.0.1:80/"), "127.0.0.1");
    EXPECT_FALSE(url_host("not a url"));
    // Failure kinds map to short texts; Interrupted with the last field set reads as timed out.
    EXPECT_EQ(network_error_text(HttpError{HttpFailure::Connect, "", false}), "can't connect");
    EXPECT_EQ(network_error_text(HttpError{HttpFailure::Interrupted, "", true}), "timed out");
    EXPECT_EQ(network_error_text(HttpError{HttpFailure::Other, "", false}), "network error");
}

}  // namespace
}  // namespace tolvane
