#include "launch/running_game_records.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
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

constexpr std::chrono::seconds PROCESS_POLL_STEP{1};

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

// Blocks until the process has ended; it is not this launcher's child, so it is watched through
// a pidfd, or by looking at it now and then where the system has none.
void wait_for_process_end(const GameProcess& process, Clock& clock)
{
    int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
    if (descriptor >= 0) {
        // The descriptor is this very process's only when it still runs as recorded now that it is open.
        if (is_still_running(process)) {
            pollfd ended{descriptor, POLLIN, 0};
            while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
            }
        }
        ::close(descriptor);
        return;
    }
    if (errno == ESRCH) return;
    while (is_still_running(process)) clock.sleep_for(PROCESS_POLL_STEP);
}

}  // namespace

std::optional<GameProcess> identify_game_process(std::string_view slug, pid_t pid)
{
    auto boot = current_boot_id();
    auto stat = read_file_bytes("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!boot || !stat) return std::nullopt;
    // The command name in parentheses may hold blanks and parentheses: the fields follow the last ")".
    auto closing = stat->rfind(')');
    if (closing == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(closing + 1));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(std::move(value));
    // values[0] is the state (field 3), values[19] the start time (field 22).
    if (values.size() < 20 || values[0] == "Z" || values[0] == "X") return std::nullopt;
    std::uint64_t ticks = 0;
    const auto& start = values[19];
    auto [end, error] = std::from_chars(start.data(), start.data() + start.size(), ticks);
    if (error != std::errc() || end != start.data() + start.size()) return std::nullopt;
    return GameProcess{std::string(slug), pid, ticks, *boot};
}

bool is_still_running(const GameProcess& process)
{
    auto now = identify_game_process(process.slug, process.pid);
    return now && same_process(*now, process);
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

void find_running_games_again(const AppHandle& app)
{
    AppState& state = *app.state;
    std::error_code error;
    for (fs::directory_iterator entry(state.local_dir / RUNNING_GAMES_FOLDER, error), end; !error && entry != end;
         entry.increment(error)) {
        auto pid = recorded_pid(entry->path().filename().native());
        if (!pid) continue;
        auto process = read_record(entry->path(), *pid);
        // A damaged record, or one of a process that has ended, names nothing that runs.
        if (!process || !is_still_running(*process)) {
            ::unlink(entry->path().c_str());
            continue;
        }
        {
            std::lock_guard lock(state.running_games_mutex);
            state.running_games.emplace(process->slug, app.clock->now());
        }
        app.runtime->spawn_blocking([app, process = *process] {
            wait_for_process_end(process, *app.clock);
            forget_running_game(*app.state, process);
            app.runtime->spawn([app, slug = process.slug] { finish_play_session(app, slug, 0); });
        });
    }
}

}  // namespace tolvane
