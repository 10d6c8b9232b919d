/*
 * Tests for the single-instance lock and hand-over. acquire_instance_lock returns an error for a
 * folder that is not private, an empty result when another holder has the lock, and otherwise an
 * InstanceLock. A holder's start_listening receives HandOver messages (cwd and args) that later
 * launches send with send_hand_over over the folder's instance.sock Unix socket. The tests check
 * close-on-exec descriptors and 0700 folders, that bad and oversize peers are dropped, and that
 * idle peers do not delay a real hand-over. They also cover the fallback folder search, retrying
 * until a holder listens, and the exact message shape.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/single_instance.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Lists the process's open descriptors by reading /proc/self/fd; the listing's own descriptor is
// among them.
std::set<int> open_descriptors()
{
    std::set<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(entry.path().filename()));
    return fds;
}

// Collects hand-overs from the listener's thread. The mutex guards the list, and the condition
// variable wakes wait_for on each addition.
class Received {
public:
    void add(HandOver hand_over)
    {
        std::lock_guard lock(mutex_);
        all_.push_back(std::move(hand_over));
        condition_.notify_all();
    }
    // Waits up to ten seconds for at least count hand-overs, returning false on timeout.
    bool wait_for(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        return condition_.wait_for(lock, std::chrono::seconds(10), [&] { return all_.size() >= count; });
    }
    // Returns a copy taken under the lock, so the caller reads a snapshot while the listener may
    // still be adding.
    std::vector<HandOver> all()
    {
        std::lock_guard lock(mutex_);
        return all_;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::vector<HandOver> all_;
};

// Sends raw bytes the way a misbehaving peer would; gives the connected socket.
int connect_raw(const fs::path& folder)
{
    // The address is zeroed first, so the copied path ends in a zero byte as long as it is shorter
    // than sun_path.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto path = (folder / "instance.sock").string();
    std::copy(path.begin(), path.end(), address.sun_path);
    // A failed connect is recorded as a test failure, but the descriptor is returned either way.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
}

// An instance that holds the lock in root/run and records what it is handed.
class ListeningHolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // taken must hold no error, and its value must hold a lock, meaning no other holder
        // exists.
        auto taken = acquire_instance_lock(folder);
        ASSERT_TRUE(taken.has_value() && taken->has_value());
        lock = std::move(**taken);
        // Every hand-over the listener receives goes into received.
        lock->start_listening([this](HandOver hand_over) { received.add(std::move(hand_over)); });
    }

    TempDir root;
    fs::path folder = root / "run";
    Received received;
    // Declared last so it is destroyed first, before the received list and the temporary folder
    // that its callback and socket use.
    std::unique_ptr<InstanceLock> lock;
};

TEST(SingleInstance, OneHolderAndItsDescriptorsAreCloseOnExec)
{
    TempDir root;
    auto folder = root / "run" / "com.tolvane.launcher";
    // The snapshot is taken before acquiring the lock, so only descriptors the lock opened are
    // checked.
    auto before = open_descriptors();
    auto first = acquire_instance_lock(folder);
    ASSERT_TRUE(first.has_value() && first->has_value());
    for (int fd : open_descriptors()) {
        if (before.contains(fd)) continue;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;  // the directory listing's own descriptor
        EXPECT_TRUE(flags & FD_CLOEXEC) << fd;
    }
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The lock folder is created with owner-only permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto second = acquire_instance_lock(folder);
    ASSERT_TRUE(second.has_value());
    // A second attempt while the first lock is held succeeds without error but yields no lock.
    EXPECT_FALSE(second->has_value());

    // Releasing the first lock frees it for the third attempt.
    first->reset();
    auto third = acquire_instance_lock(folder);
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(third->has_value());
}

TEST(SingleInstance, RefusesAFolderOthersCanEnter)
{
    TempDir root;
    auto folder = root / "shared";
    fs::create_directories(folder);
    // Mode 0755 lets others enter, so the folder is refused with an error.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    EXPECT_FALSE(acquire_instance_lock(folder).has_value());
}

TEST_F(ListeningHolder, HandOverReachesTheHolderAndBadPeersAreDropped)
{

    // Garbage, a message over the size limit and a peer that sends nothing come first.
    int garbage = connect_raw(folder);
    // A numeric cwd is not a valid hand-over; the connection is closed after its 9 bytes.
    ASSERT_EQ(::send(garbage, "{\"cwd\":5}", 9, 0), 9);
    ::close(garbage);
    int oversize = connect_raw(folder);
    // The args string alone is MAX_HAND_OVER_BYTES long, so the whole message is over the limit.
    std::string big = R"({"cwd":"/","args":[")" + std::string(MAX_HAND_OVER_BYTES, 'a') + "\"]}";
    // Sent from its own thread because a blocking send could stall once the listener stops
    // reading; MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE.
    std::thread writer([&] {
        ::send(oversize, big.data(), big.size(), MSG_NOSIGNAL);
        ::close(oversize);
    });
    // This peer connects but never sends, and it stays open until after the check.
    int silent = connect_raw(folder);

    EXPECT_TRUE(send_hand_over(folder, HandOver{"/home/ada", {"/usr/bin/tolvane-launcher", "tolvane://game/moss"}}));
    writer.join();
    ASSERT_TRUE(received.wait_for(1));
    auto all = received.all();
    // Only the proper hand-over arrives; the bad peers contributed nothing.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].cwd, "/home/ada");
    EXPECT_EQ(all[0].args, (std::vector<std::string>{"/usr/bin/tolvane-launcher", "tolvane://game/moss"}));
    ::close(silent);
}

TEST_F(ListeningHolder, IdlePeersDoNotHoldBackAHandOver)
{

    // Silent peers, more than the listener keeps, each of which used to cost a full read time.
    std::vector<int> idle;
    // Opens eight more silent connections than MAX_PENDING_HAND_OVERS.
    for (std::size_t i = 0; i < MAX_PENDING_HAND_OVERS + 8; ++i) idle.push_back(connect_raw(folder));
    EXPECT_TRUE(send_hand_over(folder, HandOver{"/home/ada", {"/usr/bin/tolvane-launcher", "tolvane://store"}}));
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.all()[0].args.back(), "tolvane://store");
    // The hand-over was read while the silent peers the listener keeps were still waiting: none of
    // their read times had to run out first.
    std::size_t still_held = 0;
    for (int fd : idle) {
        char byte = 0;
        // A peek that would block means the listener still holds the connection open; a connection
        // it has closed reads 0 instead.
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN) ++still_held;
    }
    // At least MAX_PENDING_HAND_OVERS - 1 connections must still be held, showing the hand-over
    // got through while they waited.
    EXPECT_GE(still_held, MAX_PENDING_HAND_OVERS - 1);
    for (int fd : idle) ::close(fd);
}

TEST(SingleInstance, FallsBackWhenTheRuntimeFolderIsNotPrivate)
{
    TempDir root;
    auto shared = root / "shared";
    fs::create_directories(shared);
    // Mode 0777 makes the first candidate not private, so the search moves on to the fallback and
    // creates it with 0700.
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    auto fallback = root / "fallback";

    auto first = acquire_instance_lock_in_first({shared, fallback});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->folder, fallback);
    ASSERT_TRUE(first->lock);
    struct stat info{};
    // lstat checks the folder itself, not the target of a link.
    ASSERT_EQ(::lstat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A later launch meets the holder in the same fallback folder.
    auto second = acquire_instance_lock_in_first({shared, fallback});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->folder, fallback);
    // The second call finds the lock already held there and returns the folder without a lock.
    EXPECT_FALSE(second->lock);

    // A fallback that is a link to a folder is no private folder either: no lock at all.
    auto target = root / "target";
    fs::create_directories(target);
    fs::permissions(target, fs::perms::owner_all);
    fs::create_symlink(target, root / "linked");
    auto neither = acquire_instance_lock_in_first({shared, root / "linked"});
    // Neither candidate is usable, so the result is an error instead of a folder.
    EXPECT_FALSE(neither.has_value());
}

TEST(SingleInstance, NobodyListeningIsNotDelivered)
{
    TempDir root;
    auto started = std::chrono::steady_clock::now();
    // With no socket to reach, send_hand_over keeps trying for the given 300ms before giving up.
    EXPECT_FALSE(send_hand_over(root / "nobody", HandOver{"/", {"x"}}, std::chrono::milliseconds(300)));
    // At least 200ms passing shows it retried rather than failing on the first attempt.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
}

TEST(SingleInstance, ALaterLaunchRetriesUntilTheHolderListens)
{
    TempDir root;
    auto folder = root / "run";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    Received received;
    std::unique_ptr<InstanceLock> holder;
    // The holder comes up a moment after the later launch started trying.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto lock = acquire_instance_lock(folder);
        ASSERT_TRUE(lock.has_value() && lock->has_value());
        holder = std::move(**lock);
        holder->start_listening([&](HandOver hand_over) { received.add(std::move(hand_over)); });
    });
    bool sent = send_hand_over(folder, HandOver{"/", {"x", "tolvane://library"}});
    late.join();
    EXPECT_TRUE(sent);
    ASSERT_TRUE(received.wait_for(1));
}

TEST(HandOverMessage, ParsesOnlyTheExactShape)
{
    // Keys come out sorted, with args before cwd.
    EXPECT_EQ(hand_over_json(HandOver{"/h", {"a", "b"}}), R"({"args":["a","b"],"cwd":"/h"})");
    // Extra keys are ignored.
    auto parsed = parse_hand_over(R"({"cwd":"/h","args":["a"],"more":1})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->args, std::vector<std::string>{"a"});
    // A missing args, a non-string cwd, a non-string argument, an array, truncated text and empty
    // text are all rejected.
    for (const char* text : {R"({"cwd":"/h"})", R"({"cwd":1,"args":[]})", R"({"cwd":"/","args":[1]})", "[]", "{", ""})
        EXPECT_FALSE(parse_hand_over(text).has_value()) << text;
}

}  // namespace
}  // namespace tolvane
