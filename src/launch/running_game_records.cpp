#include "launch/running_game_records.h"

#include <poll.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/installed_record.h"
#include "launch/play_session.h"
#include "state/app_state.h"
#include "state/file_io.h"
#include "state/json_text.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Where the system has no pidfds (or no descriptors are left), how often the processes are looked at.
constexpr std::chrono::seconds PROCESS_POLL_STEP{1};
// A process reported ended that still shows as running is looked at again after this pause.
constexpr std::chrono::milliseconds ENDING_PROCESS_STEP{20};
// /proc/{pid}/environ of a process is read up to this size.
constexpr std::uint64_t MAX_ENVIRONMENT_BYTES = 1 << 20;
// A game's processes are looked for at most this often: ends that come together (a game whose
// helpers come and go) are taken as one, so the cost stays bounded whatever the game does.
constexpr std::chrono::milliseconds LOOK_SPACING{250};
// How much of a process is looked at for a file of the game.
constexpr std::uint64_t MAX_COMMAND_LINE_BYTES = 1 << 20;
constexpr std::uint64_t MAX_MAPS_BYTES = 8 << 20;
constexpr std::size_t MAX_ARGUMENTS = 256;
constexpr std::size_t MAX_DESCRIPTORS = 4096;
constexpr std::chrono::milliseconds EXEC_STEP{1};

fs::path record_path(const AppState& state, pid_t pid)
{
    return state.local_dir / RUNNING_GAMES_FOLDER / (std::to_string(pid) + ".json");
}

std::optional<std::string> current_boot_id()
{
    auto text = read_file_bytes("/proc/sys/kernel/random/boot_id");
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return text;
}

// The pid of a record file's name "{pid}.json"; nothing for any other name.
std::optional<pid_t> recorded_pid(std::string_view name)
{
    if (!name.ends_with(".json")) return std::nullopt;
    name.remove_suffix(5);
    pid_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (name.empty() || error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

std::optional<GameProcess> read_record(const fs::path& path, pid_t pid)
{
    auto value = read_json_file(path, 4096);
    if (!value || !value->is_object()) return std::nullopt;
    auto slug = json_string_member(*value, "slug");
    auto boot = json_string_member(*value, "boot");
    const auto* recorded = json_member(*value, "pid");
    const auto* start = json_member(*value, "start");
    if (!slug || !is_valid_slug(*slug) || !boot || !recorded || !start) return std::nullopt;
    auto ticks = json_as_u64(*start);
    if (!ticks || json_as_i64(*recorded) != pid) return std::nullopt;
    return GameProcess{*slug, pid, *ticks, *boot};
}

bool same_process(const GameProcess& one, const GameProcess& other)
{
    return one.pid == other.pid && one.start_ticks == other.start_ticks && one.boot_id == other.boot_id;
}

// One process as /proc/{pid}/stat shows it.
struct ProcessStat {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    std::uint64_t start_ticks = 0;
    bool running = false;  // not ended: no zombie, or a zombie leader whose other threads still run
};

template <typename Number>
bool parse_number(const std::string& text, Number& number)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

std::optional<ProcessStat> read_process_stat(pid_t pid)
{
    auto stat = read_file_bytes("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) return std::nullopt;
    // The command name in parentheses may hold blanks and parentheses: the fields follow the last ")".
    auto closing = stat->rfind(')');
    if (closing == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(closing + 1));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(std::move(value));
    // values[0] is field 3 (state): parent, group and session follow; values[17] is the thread
    // count (field 20), values[19] the start time (field 22).
    if (values.size() < 20) return std::nullopt;
    ProcessStat process;
    process.pid = pid;
    long threads = 0;
    if (!parse_number(values[1], process.parent) || !parse_number(values[2], process.group) ||
        !parse_number(values[3], process.session) || !parse_number(values[17], threads) ||
        !parse_number(values[19], process.start_ticks))
        return std::nullopt;
    bool ended = values[0] == "Z" || values[0] == "X";
    process.running = !ended || (values[0] == "Z" && threads > 1);
    return process;
}

// The value of one variable in an environment block ("NAME=value" entries each ended by a NUL).
std::optional<std::string_view> environment_value(std::string_view entries, std::string_view name)
{
    while (!entries.empty()) {
        auto end = entries.find('\0');
        auto entry = entries.substr(0, end);
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
        if (end == std::string_view::npos) break;
        entries.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Whether the process's environment, as it was started, holds TOLVANE_GAME={slug} and this
// launcher's home: everything a game started from this home inherits both, also what leaves the
// game's session. A game of the same name started from another home is not this one.
bool carries_game_variable(pid_t pid, std::string_view slug)
{
    auto environment = read_file_bytes("/proc/" + std::to_string(pid) + "/environ", MAX_ENVIRONMENT_BYTES);
    if (!environment || environment_value(*environment, "TOLVANE_GAME") != slug) return false;
    for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
        const char* own = std::getenv(name);
        auto theirs = environment_value(*environment, name);
        if (own ? theirs != std::string_view(own) : theirs.has_value()) return false;
    }
    return true;
}

std::vector<pid_t> listed_pids()
{
    std::vector<pid_t> pids;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        pid_t pid = 0;
        if (parse_number(entry->path().filename().native(), pid)) pids.push_back(pid);
    }
    return pids;
}

// Every running process but this one. A listing of /proc is taken at once and each process is
// read after it, so a process can fork and end in between; listing again until nothing new
// appears leaves out no process started before the last read.
std::vector<ProcessStat> running_processes()
{
    constexpr int MAX_LISTINGS = 50;
    std::map<pid_t, std::optional<ProcessStat>> read;
    for (int listing = 0; listing < MAX_LISTINGS; ++listing) {
        bool more = false;
        for (pid_t pid : listed_pids()) {
            if (read.contains(pid)) continue;
            read.emplace(pid, read_process_stat(pid));
            more = true;
        }
        if (!more) break;
    }
    std::vector<ProcessStat> processes;
    const pid_t self = ::getpid();
    for (const auto& [pid, process] : read) {
        if (pid != self && process && process->running) processes.push_back(*process);
    }
    return processes;
}

bool listed(const std::vector<ProcessStat>& processes, const ProcessStat& process)
{
    return std::ranges::any_of(processes, [&](const ProcessStat& known) {
        return known.pid == process.pid && known.start_ticks == process.start_ticks;
    });
}

// The running processes of the game. known: those found the last time, which stay the game's
// while they run even when they have left its session and lost their parent.
std::vector<ProcessStat> game_processes(const GameProcess& game, const std::vector<ProcessStat>& known)
{
    auto boot = current_boot_id();
    if (!boot || *boot != game.boot_id) return {};
    // A pid stays taken while a process uses it as its session or group id, so these ids name
    // the game's unless the first process ended and its pid went to another process since.
    auto first = read_process_stat(game.pid);
    bool ids_are_the_games = !first || first->start_ticks == game.start_ticks;
    auto processes = running_processes();
    std::vector<ProcessStat> found;
    std::vector<bool> taken(processes.size(), false);
    for (std::size_t index = 0; index < processes.size(); ++index) {
        const auto& process = processes[index];
        bool in_session = ids_are_the_games && (process.session == game.pid || process.group == game.pid);
        taken[index] = in_session || listed(known, process) ||
                       (process.start_ticks >= game.start_ticks && carries_game_variable(process.pid, game.slug));
        if (taken[index]) found.push_back(process);
    }
    // What the game's processes started is the game's, whatever it did with its session.
    for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t index = 0; index < processes.size(); ++index) {
            if (taken[index]) continue;
            pid_t parent = processes[index].parent;
            if (std::ranges::any_of(found, [parent](const ProcessStat& one) { return one.pid == parent; })) {
                taken[index] = grew = true;
                found.push_back(processes[index]);
            }
        }
    }
    return found;
}

std::string proc_entry(pid_t pid, std::string_view name)
{
    return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

std::string link_target(const std::string& path)
{
    std::error_code error;
    auto target = fs::read_symlink(path, error);
    return error ? std::string() : target.native();
}

// Whether a path as /proc shows it (canonical; " (deleted)" after a removed file) lies inside
// the canonical folder. The folder itself is not inside.
bool shown_path_within(std::string_view shown, const std::string& folder)
{
    if (shown.ends_with(" (deleted)")) shown.remove_suffix(10);
    if (folder.empty() || !shown.starts_with(folder) || shown.size() == folder.size()) return false;
    return folder.back() == '/' || shown[folder.size()] == '/';
}

// The process's arguments, each ended by a NUL. A process in the middle of an exec shows none for
// a moment: it is read again then, briefly, so no look takes it for what it is not.
std::string command_line(pid_t pid)
{
    constexpr int MAX_EXEC_WAITS = 50;
    auto path = proc_entry(pid, "cmdline");
    auto arguments = read_file_bytes(path, MAX_COMMAND_LINE_BYTES);
    for (int wait = 0; arguments && arguments->empty() && wait < MAX_EXEC_WAITS; ++wait) {
        std::this_thread::sleep_for(EXEC_STEP);
        arguments = read_file_bytes(path, MAX_COMMAND_LINE_BYTES);
    }
    return arguments.value_or("");
}

// Whether one of the process's arguments names something in the folder, relative ones taken
// from its working folder, links followed (an interpreter running the game's main.py or game.jar).
bool names_game_file(pid_t pid, const std::string& arguments, const std::string& folder)
{
    std::optional<fs::path> working;
    std::string_view rest(arguments);
    for (std::size_t count = 0; !rest.empty() && count < MAX_ARGUMENTS; ++count) {
        auto end = rest.find('\0');
        std::string_view argument = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (argument.empty()) continue;
        fs::path named(argument);
        if (named.is_relative()) {
            if (!working) working = fs::path(link_target(proc_entry(pid, "cwd")));
            if (working->empty()) continue;
            named = *working / named;
        }
        std::error_code error;
        auto real = fs::canonical(named, error);
        if (!error && shown_path_within(real.native(), folder)) return true;
    }
    return false;
}

bool maps_game_file(pid_t pid, const std::string& folder)
{
    auto maps = read_file_bytes(proc_entry(pid, "maps"), MAX_MAPS_BYTES);
    if (!maps) return false;
    std::string_view rest(*maps);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // The path is the last field and the only one with a "/".
        auto slash = line.find('/');
        if (slash != std::string_view::npos && shown_path_within(line.substr(slash), folder)) return true;
    }
    return false;
}

bool holds_game_file(pid_t pid, const std::string& folder)
{
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator entry(proc_entry(pid, "fd"), error), end; !error && entry != end && count < MAX_DESCRIPTORS;
         entry.increment(error), ++count) {
        if (shown_path_within(link_target(entry->path().native()), folder)) return true;
    }
    return false;
}

// The arguments are read first: once they show, an exec under way has ended.
bool uses_files_in(pid_t pid, const std::string& arguments, const std::string& folder)
{
    return names_game_file(pid, arguments, folder) || shown_path_within(link_target(proc_entry(pid, "exe")), folder) ||
           maps_game_file(pid, folder) || holds_game_file(pid, folder);
}

// What a look at a process decided, kept while the process and what it runs stay the same.
struct Verdict {
    std::string program;  // its executable and arguments when it was looked at
    bool in_use = false;
};

// The game folder's canonical path, as /proc shows paths; nothing when there is none.
std::string canonical_folder(const fs::path& folder)
{
    if (folder.empty()) return {};
    std::error_code error;
    auto real = fs::canonical(folder, error);
    return error ? std::string() : real.native();
}

// What a watch keeps from one look to the next.
struct WatchMemory {
    explicit WatchMemory(const fs::path& game_folder) : folder(canonical_folder(game_folder)) {}
    std::string folder;
    std::vector<ProcessStat> found;
    std::map<std::pair<pid_t, std::uint64_t>, Verdict> verdicts;
};

// Whether the process keeps the game running: the game's first process does while it runs,
// any other while it uses the game's files.
bool keeps_game_running(const GameProcess& game, const ProcessStat& process, WatchMemory& memory)
{
    if (process.pid == game.pid && process.start_ticks == game.start_ticks) return true;
    if (memory.folder.empty()) return false;
    // An exec changes what the process runs, and so the verdict.
    auto arguments = command_line(process.pid);
    auto program = link_target(proc_entry(process.pid, "exe")) + '\0' + arguments;
    auto key = std::pair{process.pid, process.start_ticks};
    auto known = memory.verdicts.find(key);
    if (known != memory.verdicts.end() && known->second.program == program) return known->second.in_use;
    bool in_use = uses_files_in(process.pid, arguments, memory.folder);
    memory.verdicts.insert_or_assign(key, Verdict{std::move(program), in_use});
    return in_use;
}

// One look through /proc: the running processes that keep the game running, also kept in
// state.game_processes_in_use for a refusal to name.
std::vector<ProcessStat> processes_in_use(AppState& state, const GameProcess& game, WatchMemory& memory)
{
    state.process_scans.fetch_add(1, std::memory_order_relaxed);
    memory.found = game_processes(game, memory.found);
    std::erase_if(memory.verdicts, [&](const auto& entry) {
        return !std::ranges::any_of(memory.found, [&](const ProcessStat& one) {
            return std::pair{one.pid, one.start_ticks} == entry.first;
        });
    });
    std::vector<ProcessStat> in_use;
    for (const auto& process : memory.found) {
        if (keeps_game_running(game, process, memory)) in_use.push_back(process);
    }
    // The first process last: a refusal names the program it handed over to before it.
    std::ranges::stable_partition(in_use, [&](const ProcessStat& one) { return one.pid != game.pid; });
    std::lock_guard lock(state.running_games_mutex);
    if (in_use.empty()) {
        state.game_processes_in_use.erase(game.pid);
        return in_use;
    }
    auto& seen = state.game_processes_in_use[game.pid];
    seen.clear();
    for (const auto& one : in_use) seen.push_back(GameProcessInUse{game.slug, one.pid, one.start_ticks});
    return in_use;
}

fs::path installed_folder(const AppState& state, const std::string& slug)
{
    auto record = installed_record(state, slug);
    return record ? fs::path(record->dir) : fs::path();
}

// Frees the game's first process when it has ended; true once it is freed (or not ours to free).
bool reap_if_ended(pid_t child)
{
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    return reaped == child || (reaped < 0 && errno == ECHILD);
}

void reap_child_blocking(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

struct Descriptors {
    std::vector<pollfd> watched;
    ~Descriptors()
    {
        for (const auto& one : watched) ::close(one.fd);
    }
};

bool still_the_same(const ProcessStat& process)
{
    auto now = read_process_stat(process.pid);
    return now && now->running && now->start_ticks == process.start_ticks;
}

// Blocks until none of the processes runs or keeps the game running any longer. Only their ends
// wake it (and the own child's, which is reaped then): what else the game starts and ends costs
// nothing here. Without pidfds (or descriptors) it looks once a second.
void wait_while_in_use(std::vector<ProcessStat> in_use, const GameProcess& game, WatchMemory& memory, Clock& clock,
                       pid_t own_child, bool& reaped)
{
    while (!in_use.empty()) {
        Descriptors descriptors;
        bool ended_already = false;
        bool without_pidfds = false;
        for (const auto& process : in_use) {
            int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
            if (descriptor < 0 && errno != ESRCH) {
                without_pidfds = true;
                break;
            }
            // The descriptor is this very process's only when it still runs as listed now that it is open.
            if (descriptor >= 0 && !still_the_same(process)) {
                ::close(descriptor);
                descriptor = -1;
            }
            ended_already = ended_already || descriptor < 0;
            descriptors.watched.push_back(pollfd{descriptor, POLLIN, 0});
        }
        if (without_pidfds) {
            clock.sleep_for(PROCESS_POLL_STEP);
            descriptors.watched.clear();
        } else {
            // The launcher's own child keeps its pid until reaped: its descriptor needs no check.
            if (!reaped) {
                int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, own_child, 0));
                if (descriptor >= 0) descriptors.watched.push_back(pollfd{descriptor, POLLIN, 0});
            }
            while (::poll(descriptors.watched.data(), descriptors.watched.size(), ended_already ? 0 : -1) < 0 &&
                   errno == EINTR) {
            }
        }
        if (!reaped) reaped = reap_if_ended(own_child);
        bool lingering = false;
        std::vector<ProcessStat> left;
        for (std::size_t index = 0; index < in_use.size(); ++index) {
            const auto& process = in_use[index];
            if (!still_the_same(process)) continue;
            // An ended process can show as running for a moment after its descriptor reports it.
            lingering = lingering || (index < descriptors.watched.size() && descriptors.watched[index].revents != 0);
            if (keeps_game_running(game, process, memory)) left.push_back(process);
        }
        in_use = std::move(left);
        if (lingering) clock.sleep_for(ENDING_PROCESS_STEP);
    }
}

// Counts the recorded game as running in this launcher and watches it on a thread of its own
// until it ends; its play time is not known here, so none is reported.
void watch_recorded_game(const AppHandle& app, const GameProcess& process, bool tell_page)
{
    AppState& state = *app.state;
    if (!claim_game_watch(state, process.pid)) return;
    if (tell_page) {
        begin_play_session(app, process.slug, app.clock->now());
    } else {
        std::lock_guard lock(state.running_games_mutex);
        state.running_games.emplace(process.slug, app.clock->now());
    }
    app.runtime->spawn_blocking([app, process, folder = installed_folder(state, process.slug)] {
        wait_for_game_end(*app.state, process, folder, *app.clock);
        forget_running_game(*app.state, process);
        release_game_watch(*app.state, process.pid);
        app.runtime->spawn([app, slug = process.slug] { finish_play_session(app, slug, 0); });
    });
}

// The records in running-games/, with their paths; damaged ones and other names are left out.
std::vector<std::pair<fs::path, GameProcess>> read_records(const AppState& state, bool remove_damaged)
{
    std::vector<std::pair<fs::path, GameProcess>> records;
    std::error_code error;
    for (fs::directory_iterator entry(state.local_dir / RUNNING_GAMES_FOLDER, error), end; !error && entry != end;
         entry.increment(error)) {
        auto pid = recorded_pid(entry->path().filename().native());
        if (!pid) continue;
        auto process = read_record(entry->path(), *pid);
        if (process) {
            records.emplace_back(entry->path(), std::move(*process));
        } else if (remove_damaged) {
            ::unlink(entry->path().c_str());
        }
    }
    return records;
}

}  // namespace

std::optional<GameProcess> identify_game_process(std::string_view slug, pid_t pid)
{
    auto boot = current_boot_id();
    auto process = read_process_stat(pid);
    if (!boot || !process) return std::nullopt;
    return GameProcess{std::string(slug), pid, process->start_ticks, *boot};
}

bool uses_game_files(pid_t pid, const fs::path& folder)
{
    WatchMemory memory(folder);
    return !memory.folder.empty() && uses_files_in(pid, command_line(pid), memory.folder);
}

bool is_still_running(AppState& state, const GameProcess& process, const fs::path& folder)
{
    WatchMemory memory(folder);
    return !processes_in_use(state, process, memory).empty();
}

void wait_for_game_end(AppState& state, const GameProcess& process, const fs::path& folder, Clock& clock,
                       pid_t own_child)
{
    bool reaped = own_child <= 0;
    WatchMemory memory(folder);
    std::optional<std::chrono::steady_clock::time_point> last_look;
    for (;;) {
        if (!reaped) reaped = reap_if_ended(own_child);
        // Real time, not the clock's: this bounds the work, it is no wait of the launcher's.
        if (last_look) std::this_thread::sleep_until(*last_look + LOOK_SPACING);
        last_look = std::chrono::steady_clock::now();
        // Another look only once every process of the last one is gone: one of those running
        // keeps the game running, whatever else the game starts meanwhile.
        auto in_use = processes_in_use(state, process, memory);
        if (in_use.empty()) break;
        wait_while_in_use(std::move(in_use), process, memory, clock, own_child, reaped);
    }
    if (!reaped) reap_child_blocking(own_child);
}

void record_running_game(const AppState& state, const GameProcess& process)
{
    nlohmann::json record{{"boot", process.boot_id},
                          {"pid", process.pid},
                          {"slug", process.slug},
                          {"start", process.start_ticks}};
    (void)write_atomic(record_path(state, process.pid), dump_json(record));
}

void forget_running_game(const AppState& state, const GameProcess& process)
{
    auto path = record_path(state, process.pid);
    auto recorded = read_record(path, process.pid);
    if (recorded && same_process(*recorded, process)) ::unlink(path.c_str());
}

bool claim_game_watch(AppState& state, pid_t session)
{
    std::lock_guard lock(state.running_games_mutex);
    return state.watched_game_sessions.insert(session).second;
}

void release_game_watch(AppState& state, pid_t session)
{
    std::lock_guard lock(state.running_games_mutex);
    state.watched_game_sessions.erase(session);
}

void find_running_games_again(const AppHandle& app)
{
    for (const auto& [path, process] : read_records(*app.state, true)) {
        // A record of a game that has ended names nothing that runs.
        if (is_still_running(*app.state, process, installed_folder(*app.state, process.slug))) {
            watch_recorded_game(app, process, false);
        } else {
            ::unlink(path.c_str());
        }
    }
}

bool is_game_running(const AppHandle& app, const std::string& slug)
{
    AppState& state = *app.state;
    if (is_running(state, slug)) return true;
    // Another launcher on this home may have started it since this one started. Its records
    // stay where they are: that launcher removes them when the game ends.
    for (const auto& [path, process] : read_records(state, false)) {
        if (process.slug != slug) continue;
        {
            std::lock_guard lock(state.running_games_mutex);
            if (state.watched_game_sessions.contains(process.pid)) continue;
        }
        if (is_still_running(state, process, installed_folder(state, process.slug))) watch_recorded_game(app, process, true);
    }
    return is_running(state, slug);
}

Result<void> refuse_running_game(const AppHandle& app, const std::string& slug, std::string_view fallback)
{
    if (!is_game_running(app, slug)) return {};
    std::vector<GameProcessInUse> seen;
    {
        std::lock_guard lock(app.state->running_games_mutex);
        for (const auto& [session, processes] : app.state->game_processes_in_use) {
            for (const auto& one : processes) {
                if (one.slug == slug) seen.push_back(one);
            }
        }
    }
    for (const auto& one : seen) {
        // The watch may not have looked since it ended.
        auto now = read_process_stat(one.pid);
        auto name = read_file_bytes(proc_entry(one.pid, "comm"), 256);
        if (!now || !now->running || now->start_ticks != one.start_ticks || !name) continue;
        while (!name->empty() && name->back() == '\n') name->pop_back();
        auto record = installed_record(*app.state, slug);
        std::string title = record && !record->title.empty() ? record->title : slug;
        return fail("game_running", "Close the game first: " + *name + " (" + std::to_string(one.pid) +
                                        ") is still running from " + title);
    }
    return fail("game_running", std::string(fallback));
}

}  // namespace tolvane
