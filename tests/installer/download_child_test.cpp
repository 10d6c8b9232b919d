// Downloads in child processes: killed mid-way, failing reads of the kept file, a full disk.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "cache/response_cache.h"
#include "installer/download_queue.h"
#include "support/download_support.h"
#include "support/loopback_server.h"

extern char** environ;

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackReply;
using testing::ReceivedRequest;

constexpr std::size_t BUILD_BYTES = 4 * 1024 * 1024;

class DownloadChildTest : public ::testing::Test {
protected:
    DownloadChildTest() : bytes(testing::pattern_bytes(BUILD_BYTES))
    {
        server.on("GET", "/build", [this](const ReceivedRequest& request) {
            auto reply = testing::ranged_reply(bytes, request);
            if (slow) {
                reply.piece_size = 64 * 1024;
                reply.piece_interval = std::chrono::milliseconds(10);
            }
            served += reply.body.size();
            return reply;
        });
    }

    fs::path part() const
    {
        return partial_download_path(dir.path() / "local" / "games", "child", nlohmann::json{{"id", 42}});
    }

    std::string expected_marker() const
    {
        return R"({"build_id":42,"sha256":")" + sha256_hex(bytes) + R"(","size":)" + std::to_string(BUILD_BYTES) + "}";
    }

    // The child's command line behind an optional wrapper (prlimit, strace).
    std::vector<std::string> command(std::vector<std::string> wrapper = {}) const
    {
        wrapper.insert(wrapper.end(), {TOLVANE_DOWNLOAD_CHILD, dir.path().string(), server.url("/build"),
                                       std::to_string(BUILD_BYTES), sha256_hex(bytes)});
        return wrapper;
    }

    struct Child {
        pid_t pid = -1;
        int output = -1;
    };

    static Child start(const std::vector<std::string>& arguments)
    {
        int pipe_ends[2];
        EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        Child child;
        EXPECT_EQ(::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ), 0) << argv[0];
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        child.output = pipe_ends[0];
        return child;
    }

    // Waits for the child; gives its output, or "exit N" when it did not end normally.
    static std::string finish(Child child)
    {
        std::string output;
        char buffer[512];
        ssize_t got = 0;
        while ((got = ::read(child.output, buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(got));
        ::close(child.output);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "exit " + std::to_string(status) + " " + output;
        while (!output.empty() && output.back() == '\n') output.pop_back();
        return output;
    }

    static std::string run(const std::vector<std::string>& arguments) { return finish(start(arguments)); }

    static bool tool_works(const std::vector<std::string>& probe)
    {
        return run(probe).rfind("exit", 0) != 0;
    }

    void expect_whole_file()
    {
        EXPECT_EQ(sha256_hex(testing::file_text(part())), sha256_hex(bytes));
        EXPECT_EQ(testing::file_text(partial_marker_path(part())), expected_marker());
    }

    testing::TempDir dir;
    std::string bytes;
    std::atomic<bool> slow{false};
    std::atomic<std::uint64_t> served{0};
    // A connection is kept open for as long as a slowed child takes to send its request: the
    // server closes one that stays silent for its keep-alive time, which a child under strace on
    // a busy machine can outlast. The child's end closes its connections.
    testing::LoopbackServer server{std::nullopt, std::chrono::seconds(30)};
};

TEST_F(DownloadChildTest, KilledDownloadResumesFromWhatReachedTheDisk)
{
    slow = true;
    auto child = start(command());
    std::uintmax_t size = 0;
    for (int i = 0; i < 2000 && size < 1'500'000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::error_code ignored;
        size = fs::file_size(part(), ignored);
        if (ignored) size = 0;
    }
    ASSERT_GE(size, 1'500'000u);
    ::kill(child.pid, SIGKILL);
    EXPECT_TRUE(finish(child).starts_with("exit"));
    auto kept = fs::file_size(part());
    ASSERT_LT(kept, BUILD_BYTES);
    EXPECT_EQ(testing::file_text(partial_marker_path(part())), expected_marker());

    slow = false;
    served = 0;
    EXPECT_EQ(run(command()), "completed");
    EXPECT_EQ(server.requests().back().header("range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(served, BUILD_BYTES - kept);
    expect_whole_file();
}

TEST_F(DownloadChildTest, ReadErrorWhileHashingTheKeptFileCutsItAndStillEndsRight)
{
    if (!tool_works({"strace", "-o", "/dev/null", "true"})) GTEST_SKIP() << "strace cannot trace here";
    testing::write_text(part(), bytes.substr(0, 3 * 1024 * 1024));
    testing::write_text(partial_marker_path(part()), expected_marker());

    auto output = run(command({"strace", "-f", "-o", "/dev/null", "-e", "trace=read", "-e",
                               "inject=read:error=EIO:when=2", "-P", part().string()}));

    EXPECT_EQ(output, "completed");
    // The second read failed: only the first 1 MiB counts, and the rest is fetched after it.
    EXPECT_EQ(server.requests().back().header("range"), "bytes=1048576-");
    expect_whole_file();
}

TEST_F(DownloadChildTest, TheRestIsAskedForBeforeTheKeptFileIsRead)
{
    if (!tool_works({"strace", "-o", "/dev/null", "true"})) GTEST_SKIP() << "strace cannot trace here";
    constexpr std::size_t KEPT = 3 * 1024 * 1024;
    testing::write_text(part(), bytes.substr(0, KEPT));
    testing::write_text(partial_marker_path(part()), expected_marker());

    // The second read of the kept file is held for a minute: only a request sent before the
    // kept file is hashed can reach the server in the meantime.
    auto child = start(command({"strace", "-f", "-o", "/dev/null", "-e", "trace=read", "-e",
                                "inject=read:delay_enter=60000000:when=2", "-P", part().string()}));
    bool asked = server.wait_for_requests(1, std::chrono::seconds(30));
    // Killing the tracer lets the held read go on, so the download still ends.
    ::kill(child.pid, SIGKILL);
    auto output = finish(child);

    ASSERT_TRUE(asked) << "no request while the kept file was being read";
    EXPECT_EQ(server.requests()[0].header("range"), "bytes=" + std::to_string(KEPT) + "-");
    EXPECT_TRUE(output.ends_with(" completed\n")) << output;
    expect_whole_file();
}

TEST_F(DownloadChildTest, FullDiskFailsWithIoAndALaterRunCompletes)
{
    if (!tool_works({"prlimit", "--fsize=1048576", "true"})) GTEST_SKIP() << "prlimit is not available";
    auto output = run(command({"prlimit", "--fsize=2097152"}));

    EXPECT_EQ(output, "error io File too large");
    auto kept = fs::file_size(part());
    EXPECT_LE(kept, 2'097'152u);
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(testing::file_text(partial_marker_path(part())), expected_marker());

    EXPECT_EQ(run(command()), "completed");
    EXPECT_EQ(server.requests().back().header("range"), "bytes=" + std::to_string(kept) + "-");
    expect_whole_file();
}

}  // namespace
}  // namespace tolvane
