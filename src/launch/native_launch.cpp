#include "launch/native_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "installer/download_queue.h"
#include "installer/installed_record.h"
#include "launch/play_session.h"
#include "launch/running_game_records.h"
#include "state/app_state.h"
#include "state/file_io.h"
#include "state/text.h"

extern char** environ;

namespace tolvane {

namespace fs = std::filesystem;

namespace {

AppError missing_files()
{
    return AppError{"missing", "The game files are missing. Use Verify files or reinstall.", 0};
}

// The spawn's settings, released however the start ends.
struct SpawnSettings {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSettings()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
};

// An ignored SIGCHLD (inherited from whoever started the launcher) would let the system reap
// games at once, so no wait could ever see one end.
void keep_child_exits_waitable()
{
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        struct sigaction restored {};
        restored.sa_handler = SIG_DFL;
        sigemptyset(&restored.sa_mask);
        ::sigaction(SIGCHLD, &restored, nullptr);
    }
}

// Waits for the end of a game whose processes cannot be read, and frees it.
void wait_and_reap_child(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Result<GameExecutable> resolve_game_executable(const InstallRecord& record)
{
    const AppError no_exec{"no_exec", "This build doesn't say which file to run. Try Verify files or reinstall.", 0};
    if (record.exec.empty()) return std::unexpected(no_exec);
    std::string exec = record.exec;
    std::ranges::replace(exec, '\\', '/');
    fs::path relative(exec);
    // Only a file inside the game folder is ever run.
    if (relative.is_absolute() || std::ranges::any_of(relative, [](const fs::path& part) { return part == ".."; }))
        return std::unexpected(no_exec);

    fs::path folder(record.dir);
    fs::path path = folder / relative;
    std::error_code error;
    auto real_path = fs::canonical(path, error);
    if (error) return std::unexpected(missing_files());
    auto real_folder = fs::canonical(folder, error);
    if (error || !lies_within(real_path, real_folder)) return std::unexpected(missing_files());

    GameExecutable executable;
    executable.program = real_path;
    if (fs::is_directory(real_path, error) || !path.has_parent_path()) {
        executable.working_dir = folder;
    } else {
        executable.working_dir = path.parent_path();
    }
    return executable;
}

std::vector<std::string> game_environment(char** inherited, std::string_view slug)
{
    std::vector<std::string> environment;
    for (char** entry = inherited; entry && *entry; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with("TOLVANE_LAUNCHER=") || text.starts_with("TOLVANE_GAME=")) continue;
        environment.emplace_back(text);
    }
    environment.push_back("TOLVANE_LAUNCHER=1");
    environment.push_back("TOLVANE_GAME=" + std::string(slug));
    return environment;
}

Result<pid_t> spawn_game(const GameExecutable& executable, const std::vector<std::string>& environment)
{
    SpawnSettings settings;
    // The game gets nothing of the launcher's: no terminal, no open files (libcurl keeps
    // descriptors without close-on-exec), no blocked or ignored signals, no session.
    posix_spawn_file_actions_addopen(&settings.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&settings.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&settings.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);
    posix_spawn_file_actions_addchdir_np(&settings.actions, executable.working_dir.c_str());
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&settings.attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&settings.attributes, &signals);
    // A session of its own, which is also a process group of its own: what the game starts
    // shares it, so the launcher finds it again however the game's first process ends.
    posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = executable.program.string();
    std::vector<char*> argv = {program.data(), nullptr};
    std::vector<std::string> variables = environment;
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_t child = 0;
    int error = ::posix_spawn(&child, program.c_str(), &settings.actions, &settings.attributes, argv.data(), envp.data());
    if (error != 0)
        return fail("launch_failed", "Couldn't start the game: " + std::system_category().message(error));
    return child;
}

Result<void> play_game(const AppHandle& app, std::string_view slug)
{
    AppState& state = *app.state;
    if (!is_valid_slug(slug)) return fail("bad_slug", "Invalid game id");
    std::string game(slug);
    if (is_game_running(app, game)) return fail("already_running", "The game is already running");
    if (is_download_pending(state, game)) return fail("busy", "Wait for the download to finish");
    // Held until the session is recorded, so an uninstall or a file check of the game either
    // runs first, which refuses the start here, or finds the game running once its turn comes.
    auto turn = state.game_operations.try_take_turn(game);
    if (!turn) return fail("busy", "Wait for the uninstall or file check of this game to finish");
    auto record = installed_record(state, game);
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto whole = refuse_unfinished_placement(*record); !whole) return std::unexpected(std::move(whole.error()));
    auto executable = resolve_game_executable(*record);
    if (!executable) return std::unexpected(std::move(executable.error()));
    keep_child_exits_waitable();
    auto child = spawn_game(*executable, game_environment(environ, game));
    if (!child) return std::unexpected(std::move(child.error()));

    // A launcher started while the game still runs, this one's next run among them, knows it by this.
    auto process = identify_game_process(game, *child);
    if (process) {
        (void)claim_game_watch(state, *child);
        record_running_game(state, *process);
    }

    auto start = app.clock->now();
    begin_play_session(app, game, start);
    // One thread per running game: the wait has no time limit, and the session lasts as long as
    // its first process or anything it started that uses the game's files runs.
    app.runtime->spawn_blocking([app, child = *child, game, start, process, folder = fs::path(record->dir)] {
        if (process) {
            wait_for_game_end(*app.state, *process, folder, *app.clock, child);
            forget_running_game(*app.state, *process);
            release_game_watch(*app.state, child);
        } else {
            wait_and_reap_child(child);
        }
        auto seconds = whole_seconds_since(*app.clock, start);
        app.runtime->spawn([app, game, seconds] { finish_play_session(app, game, seconds); });
    });
    return {};
}

}  // namespace tolvane
