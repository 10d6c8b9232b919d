#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "launch/native_launch.h"
#include "launch/running_game_records.h"
#include "state/app_state.h"
#include "support/test_support.h"

extern char** environ;

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Only a hang ends a wait of these tests: a starved machine may take long to run a game's end.
constexpr std::chrono::minutes HANG_GUARD{10};

void write_script(const fs::path& path, const std::string& body, fs::perms mode = fs::perms(0755))
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, mode);
}

std::string read_text(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

InstallRecord record_for(const fs::path& folder, std::string exec, std::string slug = "moss")
{
    InstallRecord record;
    record.slug = std::move(slug);
    record.title = "Moss";
    record.version = "1.0";
    record.build_id = 1;
    record.exec = std::move(exec);
    record.dir = folder.string();
    return record;
}

TEST(ResolveGameExecutable, RunsOnlyWhatLiesInsideTheGameFolder)
{
    TempDir root;
    auto game = root / "moss";
    write_script(game / "bin" / "game", "exit 0\n");
    write_script(game / "start.sh", "exit 0\n");
    write_script(root / "outside.sh", "exit 0\n");
    fs::create_symlink(root / "outside.sh", game / "escape");
    fs::create_symlink("bin/game", game / "inner-link");
    const std::string no_exec = "no_exec", missing = "missing";
    struct Case {
        std::string exec;
        std::string error;  // empty: resolves
        fs::path program;
        fs::path working_dir;
    };
    const Case cases[] = {
        {"", no_exec, {}, {}},
        {"/bin/sh", no_exec, {}, {}},
        {(root / "outside.sh").string(), no_exec, {}, {}},
        {"../outside.sh", no_exec, {}, {}},
        {"bin/../../outside.sh", no_exec, {}, {}},
        {"escape", missing, {}, {}},
        {"gone.sh", missing, {}, {}},
        {"bin\\game", "", game / "bin" / "game", game / "bin"},
        {"start.sh", "", game / "start.sh", game},
        {"inner-link", "", game / "bin" / "game", game},
        {"bin", "", game / "bin", game},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_game_executable(record_for(game, c.exec));
        if (!c.error.empty()) {
            ASSERT_FALSE(resolved.has_value()) << c.exec;
            EXPECT_EQ(resolved.error().code, c.error) << c.exec;
            continue;
        }
        ASSERT_TRUE(resolved.has_value()) << c.exec << ": " << resolved.error().message;
        EXPECT_EQ(resolved->program, c.program) << c.exec;
        EXPECT_EQ(resolved->working_dir, c.working_dir) << c.exec;
    }
}

TEST(GameEnvironment, AddsTheTwoLauncherVariablesInPlaceOfOldOnes)
{
    std::string entries[] = {"HOME=/h", "TOLVANE_GAME=old", "PATH=/bin", "TOLVANE_LAUNCHER=0", "TOLVANE_GAMES=x"};
    char* inherited[] = {entries[0].data(), entries[1].data(), entries[2].data(), entries[3].data(), entries[4].data(),
                         nullptr};
    EXPECT_EQ(game_environment(inherited, "moss"),
              (std::vector<std::string>{"HOME=/h", "PATH=/bin", "TOLVANE_GAMES=x", "TOLVANE_LAUNCHER=1",
                                        "TOLVANE_GAME=moss"}));
}

class PlayGame : public ::testing::Test {
protected:
    void install(const InstallRecord& record)
    {
        std::unique_lock lock(test.state().installed_mutex);
        test.state().installed[record.slug] = record;
    }
    std::string error_code(std::string_view slug)
    {
        auto played = play_game(test.app, slug);
        return played ? "" : played.error().code;
    }

    TempDir root;
    testing::TestApp test{root.path()};
};

TEST_F(PlayGame, StartsTheGameAloneInItsFolderAndEndsTheSessionWhenItExits)
{
    auto game = root / "games" / "moss";
    auto report = root / "report";
    write_script(game / "bin" / "probe",
                 "exec > '" + report.string() + "'\n"
                 "echo \"args=$#\"\n"
                 "echo \"cwd=$(pwd)\"\n"
                 "echo \"launcher=$TOLVANE_LAUNCHER game=$TOLVANE_GAME inherited=$PROBE_INHERITED\"\n"
                 "echo \"stdin=$(readlink /proc/$$/fd/0)\"\n"
                 "echo \"pgid=$(cut -d' ' -f5 /proc/$$/stat) pid=$$\"\n"
                 "grep -E '^Sig(Blk|Ign)' /proc/$$/status\n"
                 "echo \"fds=$(ls /proc/self/fd | tr '\\n' ' ')\"\n");
    install(record_for(game, "bin\\probe"));
    ::setenv("PROBE_INHERITED", "yes", 1);
    // A descriptor without close-on-exec, as libcurl keeps some, and a signal set aside.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GT(leaked, 2);
    auto old_handler = ::signal(SIGUSR2, SIG_IGN);

    ASSERT_TRUE(play_game(test.app, "moss").has_value());
    EXPECT_TRUE(is_running(test.state(), "moss"));
    ASSERT_TRUE(test.events.wait_for("game://running", 2, HANG_GUARD));
    ::close(leaked);
    ::signal(SIGUSR2, old_handler);

    auto events = test.events.events_named("game://running");
    EXPECT_EQ(events[0].payload_text, R"({"running":true,"slug":"moss"})");
    EXPECT_EQ(events[1].payload_text, R"({"running":false,"seconds":0,"slug":"moss"})");
    EXPECT_FALSE(is_running(test.state(), "moss"));

    auto text = read_text(report);
    EXPECT_NE(text.find("args=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("cwd=" + (game / "bin").string() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("launcher=1 game=moss inherited=yes\n"), std::string::npos) << text;
    EXPECT_NE(text.find("stdin=/dev/null\n"), std::string::npos) << text;
    EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << text;
    // glibc's spawn leaves its two internal signals (32 and 33) ignored; nothing else may be.
    auto ignored = std::stoull(text.substr(text.find("SigIgn:\t") + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & ~0x180000000ull, 0u) << text;
    // ls sees its own three streams and the folder it lists; nothing of the launcher's.
    EXPECT_NE(text.find("fds=0 1 2 3 \n"), std::string::npos) << text;
    auto pgid = text.substr(text.find("pgid=") + 5);
    auto pid = pgid.substr(pgid.find("pid=") + 4);
    EXPECT_EQ(pgid.substr(0, pgid.find(' ')), pid.substr(0, pid.find('\n'))) << text;
}

TEST_F(PlayGame, ACrashEndsTheSessionLikeAnExit)
{
    auto game = root / "games" / "moss";
    write_script(game / "crash.sh", "kill -SEGV $$\n");
    install(record_for(game, "crash.sh"));
    ASSERT_TRUE(play_game(test.app, "moss").has_value());
    ASSERT_TRUE(test.events.wait_for("game://running", 2, HANG_GUARD));
    EXPECT_FALSE(is_running(test.state(), "moss"));
}

TEST_F(PlayGame, TheSessionLastsUntilTheGameEndsEvenWhenChildExitsWereIgnored)
{
    auto game = root / "games" / "moss";
    auto finished = root / "finished";
    write_script(game / "run.sh", "sleep 0.3\ntouch '" + finished.string() + "'\n");
    install(record_for(game, "run.sh"));
    auto old_handler = ::signal(SIGCHLD, SIG_IGN);
    ASSERT_TRUE(play_game(test.app, "moss").has_value());
    ASSERT_TRUE(test.events.wait_for("game://running", 2, HANG_GUARD));
    EXPECT_TRUE(fs::exists(finished));
    ::signal(SIGCHLD, old_handler);
}

TEST_F(PlayGame, RefusalsChangeNothing)
{
    auto game = root / "games" / "moss";
    write_script(game / "start.sh", "exit 0\n");
    write_script(game / "plain.txt", "exit 0\n", fs::perms(0644));
    fs::create_directories(game / "data");
    install(record_for(game, "start.sh"));
    install(record_for(game, "", "blank"));
    install(record_for(game, "gone.sh", "gone"));
    install(record_for(game, "data", "folder"));
    install(record_for(game, "plain.txt", "plain"));
    install(record_for(game, "../../outside.sh", "outside"));
    {
        std::lock_guard lock(test.state().running_games_mutex);
        test.state().running_games["fern"] = test.clock.now();
    }
    install(record_for(game, "start.sh", "fern"));
    // An uninstall or a file check of the game under way.
    install(record_for(game, "start.sh", "held"));
    auto held = test.state().game_operations.wait_for_turn("held");
    {
        std::lock_guard lock(test.state().downloads_mutex);
        test.state().downloads.queue.push_back(DownloadJob{"moss", "Moss", "2.0", {}, std::make_shared<DownloadControl>()});
    }
    const std::pair<std::string, std::string> cases[] = {
        {"", "bad_slug"},          {"Moss", "bad_slug"},         {"mo ss", "bad_slug"},
        {"a.b", "bad_slug"},       {std::string(101, 'a'), "bad_slug"},
        {"fern", "already_running"}, {"moss", "busy"},          {"held", "busy"},
        {"nope", "not_installed"},
        {"blank", "no_exec"},      {"outside", "no_exec"},       {"gone", "missing"},
        {"folder", "launch_failed"}, {"plain", "launch_failed"},
    };
    for (const auto& [slug, code] : cases) EXPECT_EQ(error_code(slug), code) << slug;
    auto refused = play_game(test.app, "plain");
    EXPECT_EQ(refused.error().message, "Couldn't start the game: Permission denied");
    EXPECT_EQ(play_game(test.app, "held").error().message, "Wait for the uninstall or file check of this game to finish");
    EXPECT_TRUE(test.events.events().empty());
    std::lock_guard lock(test.state().running_games_mutex);
    EXPECT_EQ(test.state().running_games.size(), 1u);
}

TEST_F(PlayGame, AGameThatOutlivesItsLauncherIsFoundAgainByTheNextOne)
{
    auto game = root / "games" / "moss";
    auto stop = root / "stop";
    write_script(game / "run.sh", "while [ ! -e '" + stop.string() + "' ] && [ -d '" + root.path().string() +
                                      "' ]; do sleep 0.02; done\n");
    install(record_for(game, "run.sh"));
    // Records naming nothing that runs: a damaged one, and one of this very process under
    // another start time, as a pid taken over by another process would look.
    auto records = root / "local" / "running-games";
    fs::create_directories(records);
    std::ofstream(records / "7.json") << "{";
    auto self = identify_game_process("fern", ::getpid());
    ASSERT_TRUE(self.has_value());
    self->start_ticks += 1;
    record_running_game(test.state(), *self);
    ASSERT_TRUE(play_game(test.app, "moss").has_value());
    auto count_records = [&] { return std::distance(fs::directory_iterator(records), fs::directory_iterator()); };
    EXPECT_EQ(count_records(), 3);

    // The launcher started again on the same home while the game runs.
    testing::TestApp next{root.path()};
    find_running_games_again(next.app);
    EXPECT_TRUE(is_running(next.state(), "moss"));
    EXPECT_FALSE(is_running(next.state(), "fern"));
    EXPECT_EQ(count_records(), 1);

    std::ofstream(stop).close();
    ASSERT_TRUE(next.events.wait_for("game://running", 1, HANG_GUARD));
    // Nobody watched the whole session there, so no play time is reported from it.
    EXPECT_EQ(next.events.events_named("game://running")[0].payload_text, R"({"running":false,"seconds":0,"slug":"moss"})");
    EXPECT_FALSE(is_running(next.state(), "moss"));
    ASSERT_TRUE(test.events.wait_for("game://running", 2, HANG_GUARD));
    EXPECT_EQ(count_records(), 0);
}

// A process the test started, killed and reaped when the test leaves its scope, whatever failed:
// it runs until then, however slowly the test gets there.
struct KilledAtEnd {
    explicit KilledAtEnd(pid_t started = 0) : pid(started) {}
    KilledAtEnd(const KilledAtEnd&) = delete;
    KilledAtEnd& operator=(const KilledAtEnd&) = delete;
    ~KilledAtEnd()
    {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid = 0;
};

bool process_exists(const std::string& pid_text)
{
    return !pid_text.empty() && fs::exists("/proc/" + pid_text);
}

// Waits until the condition holds; false only when it never came within the hang guard.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + HANG_GUARD;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        ::usleep(10'000);
    }
    return condition();
}

TEST(PlayGameSession, LastsUntilTheLastProcessUsingTheGamesFilesEnds)
{
    // How a start script leaves the real game running: in the background, in a session of its own
    // (which also leaves the process group), or in the background of a process that ends at once.
    const std::pair<std::string, std::string> starts[] = {
        {"background", "sh -c \"$GAME\" &\n"},
        {"own session", "setsid sh -c \"$GAME\" &\n"},
        {"orphan", "(sh -c \"$GAME\" &)\n"},
    };
    for (const auto& [name, start] : starts) {
        SCOPED_TRACE(name);
        TempDir root;
        testing::TestApp test{root.path()};
        // Another launcher on the same home, already running when the game starts.
        testing::TestApp other{root.path()};
        auto game = root / "games" / "session-probe";
        auto stop = root / "stop";
        // The real game is a program of the game folder: only what uses the game's files counts.
        // It runs until told to stop, or until the test's folder is gone after a failed check.
        write_script(game / "real.sh", "echo $$ > '" + (root / "real").string() + "'; while [ ! -e '" + stop.string() +
                                           "' ] && [ -d '" + root.path().string() + "' ]; do sleep 0.02; done\n");
        write_script(game / "start.sh", "echo $$ > '" + (root / "first").string() + "'\n"
                                        "GAME='" + (game / "real.sh").string() + "'\n" + start + "exit 0\n");
        for (auto* app : {&test, &other}) {
            std::unique_lock lock(app->state().installed_mutex);
            app->state().installed["session-probe"] = record_for(game, "start.sh", "session-probe");
        }
        ASSERT_TRUE(play_game(test.app, "session-probe").has_value());
        // The start script has ended and was reaped; the real game runs on.
        ASSERT_TRUE(eventually([&] { return !read_text(root / "real").empty(); }));
        auto first = read_text(root / "first");
        ASSERT_TRUE(eventually([&] { return !process_exists(first.substr(0, first.find('\n'))); }));
        EXPECT_TRUE(is_running(test.state(), "session-probe"));
        EXPECT_TRUE(is_game_running(other.app, "session-probe"));
        EXPECT_EQ(play_game(other.app, "session-probe").error().code, "already_running");
        test.clock.advance(std::chrono::seconds(90));
        // A game of the same name started from another home, which outlives this one.
        std::string stranger_home = "HOME=" + (root / "elsewhere").string();
        std::string stranger_game = "TOLVANE_GAME=session-probe";
        char* stranger_environment[] = {stranger_home.data(), stranger_game.data(), nullptr};
        char program[] = "/bin/sleep", seconds[] = "infinity";
        char* stranger_arguments[] = {program, seconds, nullptr};
        KilledAtEnd stranger;
        ASSERT_EQ(::posix_spawn(&stranger.pid, program, nullptr, nullptr, stranger_arguments, stranger_environment), 0);

        std::ofstream(stop).close();
        ASSERT_TRUE(test.events.wait_for("game://running", 2, HANG_GUARD));
        EXPECT_EQ(test.events.events_named("game://running")[1].payload_text,
                  R"({"running":false,"seconds":90,"slug":"session-probe"})");
        ASSERT_TRUE(other.events.wait_for("game://running", 2, HANG_GUARD));
        EXPECT_EQ(other.events.events_named("game://running")[1].payload_text,
                  R"({"running":false,"seconds":0,"slug":"session-probe"})");
        EXPECT_FALSE(is_game_running(other.app, "session-probe"));
        EXPECT_TRUE(fs::is_empty(root / "local" / "running-games"));
    }
}

// Starts argv in the folder, standard streams from and to /dev/null unless `input` names a file.
pid_t start_in(const fs::path& folder, std::vector<std::string> arguments, const fs::path& input = "/dev/null")
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

TEST(UsesGameFiles, OnlyWhatTheProcessRunsOpensOrNamesCounts)
{
    TempDir root;
    auto game = root / "disk" / "moss";
    // A loop, not one command last in the script, which the shell would run in its own place; it
    // ends with the test's folder, as a killed shell leaves its last child behind.
    write_script(game / "main.sh", "while [ -e '" + (game / "main.sh").string() + "' ]; do sleep 0.02; done\nexit 0\n");
    std::ofstream(game / "data.pak") << "pak";
    fs::copy_file("/bin/sleep", game / "sleep-copy");
    fs::permissions(game / "sleep-copy", fs::perms(0755));
    // The game folder as the user set it: through a link, with odd spellings.
    fs::create_symlink(root / "disk", root / "linked");
    auto spelled = root / "linked" / "." / "moss" / "";
    auto elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        std::string name;
        fs::path folder;  // working folder
        std::vector<std::string> arguments;
        fs::path input;
        bool uses;
    };
    const Case cases[] = {
        {"executable in the folder", elsewhere, {(game / "sleep-copy").string(), "infinity"}, "/dev/null", true},
        {"interpreter, relative file", game, {"sh", "main.sh"}, "/dev/null", true},
        {"interpreter, file through the link", elsewhere, {"sh", (root / "linked" / "moss" / "main.sh").string()}, "/dev/null", true},
        {"open file", elsewhere, {"sleep", "infinity"}, game / "data.pak", true},
        {"working folder only", game, {"sleep", "infinity"}, "/dev/null", false},
        {"the folder itself named", elsewhere, {"python3", "-c", "import threading; threading.Event().wait()",
                                                 game.string()}, "/dev/null", false},
        {"nothing of the game", elsewhere, {"sleep", "infinity"}, "/dev/null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KilledAtEnd process{start_in(c.folder, c.arguments, c.input)};
        EXPECT_EQ(uses_game_files(process.pid, spelled), c.uses);
        EXPECT_EQ(uses_game_files(process.pid, game), c.uses);
    }
    // A mapped file, as a game's library is, with no descriptor left and no argument naming it.
    std::ofstream(elsewhere / "which") << (root / "linked" / "moss" / "data.pak").string();
    KilledAtEnd mapper{start_in(elsewhere, {"python3", "-c",
        "import mmap, threading\n"
        "with open(open('which').read(), 'rb') as f: m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
        "open('mapped', 'w').close()\nthreading.Event().wait()\n"})};
    ASSERT_TRUE(eventually([&] { return fs::exists(elsewhere / "mapped"); }));
    EXPECT_TRUE(uses_game_files(mapper.pid, spelled));
}

}  // namespace
}  // namespace tolvane
