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
#include <vector>

#include <nlohmann/json.hpp>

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

// Blocks until one of the processes, or the unreaped child, ends (or, without pidfds, for a moment).
void wait_for_one_end(const std::vector<ProcessStat>& processes, Clock& clock, pid_t unreaped_child)
{
    Descriptors descriptors;
    for (const auto& process : processes) {
        int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
        if (descriptor < 0) {
            if (errno == ESRCH) return;  // ended already: look again
            clock.sleep_for(PROCESS_POLL_STEP);
            return;
        }
        descriptors.watched.push_back(pollfd{descriptor, POLLIN, 0});
        // The descriptor is this very process's only when it still runs as listed now that it is open.
        auto now = read_process_stat(process.pid);
        if (!now || !now->running || now->start_ticks != process.start_ticks) return;
    }
    // The launcher's own child keeps its pid until reaped: its descriptor needs no check.
    if (unreaped_child > 0) {
        int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, unreaped_child, 0));
        if (descriptor >= 0) descriptors.watched.push_back(pollfd{descriptor, POLLIN, 0});
    }
    while (::poll(descriptors.watched.data(), descriptors.watched.size(), -1) < 0 && errno == EINTR) {
    }
    // An ended process can show as running for a moment after its descriptor reports it.
    for (std::size_t index = 0; index < processes.size(); ++index) {
        if (descriptors.watched[index].revents == 0) continue;
        const auto& process = processes[index];
        auto now = read_process_stat(process.pid);
        if (now && now->running && now->start_ticks == process.start_ticks) {
            clock.sleep_for(ENDING_PROCESS_STEP);
            return;
        }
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
    app.runtime->spawn_blocking([app, process] {
        wait_for_game_end(process, *app.clock);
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

bool is_still_running(const GameProcess& process)
{
    return !game_processes(process, {}).empty();
}

void wait_for_game_end(const GameProcess& process, Clock& clock, pid_t own_child)
{
    bool reaped = own_child <= 0;
    std::vector<ProcessStat> known;
    for (;;) {
        if (!reaped) reaped = reap_if_ended(own_child);
        known = game_processes(process, known);
        if (known.empty()) break;
        wait_for_one_end(known, clock, reaped ? 0 : own_child);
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
        if (is_still_running(process)) {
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
        if (is_still_running(process)) watch_recorded_game(app, process, true);
    }
    return is_running(state, slug);
}

}  // namespace tolvane
