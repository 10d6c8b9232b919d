// tolvane-headless [--no-background] [--register-scheme] [--linger-ms N] [--wait-downloads] [--together] [--count-scans] CMD ARGS_JSON [CMD ARGS_JSON ...]
// tolvane-headless [--no-background] [--register-scheme] --image PATH [--label L]
//
// Runs the launcher's setup and command dispatcher without a window, on the same environment
// (HOME, XDG_*, TOLVANE_*). Outside offline mode it registers itself as the handler of
// tolvane: links only with --register-scheme. Prints one line per answer, {"ok":VALUE} or
// {"err":VALUE}, and one line per event, {"event":NAME,"payload":VALUE}, in the order the page would see them.
// With --together every call is sent at once, in order, and the answers come as they are ready
// (for races between commands); otherwise each call waits for the answer of the one before.
// The pseudo-call host_wait {"until_missing": [PATH, ...]} sends nothing: the host goes on with
// the next call once one of the paths is gone (at most 60 s), so a call can be sent while an
// earlier one is under way, with --together too.
// With --wait-downloads it goes on printing events after the last answer until no download is
// queued or active and no game runs (--linger-ms then bounds that wait).
// With --count-scans its last line is {"process_scans":N}: how often it looked through /proc
// for games' processes, which tests count to show what watching a game costs.
// With --image it serves one image-scheme request for that URL path as the view labelled L
// ("main" by default) and prints {"status":N,"headers":[[NAME,VALUE],...],"length":N,"sha256":HEX}.
//
// Launcher updates replace this very executable and start it again with the same arguments.
// Their key is the build's, or TOLVANE_HOST_UPDATE_PUBKEY when set, so tests can sign packages.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "cache/image_scheme.h"
#include "cache/response_cache.h"
#include "commands/dispatcher.h"
#include "deeplink/deep_link_service.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "setup/setup.h"
#include "shell/process_restart.h"
#include "shell/desktop_scheme_registrar.h"
#include "state/app_state.h"
#include "state/json_text.h"
#include "updates/updater.h"

namespace tolvane {

namespace {

// The host's main thread: a FIFO that the host drains while it waits.
class HostMainThread final : public MainThread {
public:
    void post(std::function<void()> work) override
    {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        condition_.notify_all();
    }

    // Runs posted work until `done` holds or the deadline passes. With a poll interval,
    // `done` is also asked again that often while nothing is posted.
    void run_until(const std::function<bool()>& done, std::optional<std::chrono::steady_clock::time_point> deadline,
                   std::optional<std::chrono::milliseconds> poll = std::nullopt)
    {
        for (;;) {
            if (done()) return;
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                auto ready = [&] { return !queue_.empty(); };
                if (poll) {
                    auto wake = std::chrono::steady_clock::now() + *poll;
                    if (deadline && *deadline < wake) wake = *deadline;
                    if (!condition_.wait_until(lock, wake, ready)) {
                        if (deadline && std::chrono::steady_clock::now() >= *deadline) return;
                        continue;
                    }
                } else if (deadline) {
                    if (!condition_.wait_until(lock, *deadline, ready)) return;
                } else {
                    condition_.wait(lock, ready);
                }
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<std::function<void()>> queue_;
};

void print_line(const nlohmann::ordered_json& line)
{
    auto text = dump_json(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Events reach "the page" through the main thread, like in the window.
class PrintingEventSink final : public EventSink {
public:
    explicit PrintingEventSink(MainThread& main_thread) : main_thread_(main_thread) {}

    void emit(std::string_view event, std::string payload_json) override
    {
        main_thread_.post([event = std::string(event), payload = std::move(payload_json)] {
            auto value = parse_json_strict(payload);
            nlohmann::ordered_json line = nlohmann::ordered_json::object();
            line["event"] = event;
            line["payload"] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(payload);
            print_line(line);
        });
    }

private:
    MainThread& main_thread_;
};

// No desktop here: links are noted on standard error and count as opened.
struct NotingOpener final : Opener {
    Result<void> open_url(const std::string& url) override
    {
        std::fprintf(stderr, "[open] %s\n", url.c_str());
        return {};
    }
    Result<void> open_folder(const std::filesystem::path& folder) override
    {
        std::fprintf(stderr, "[open] %s\n", folder.c_str());
        return {};
    }
};

struct NoFolderDialog final : FolderDialog {
    void pick_folder(const std::string&, const std::filesystem::path&,
                     std::function<void(std::optional<std::filesystem::path>)> done) override
    {
        done(std::nullopt);
    }
};

struct NoWindows final : WindowService {
    void focus_main() override {}
    void present_play_window(std::string, std::function<void(bool)> done) override
    {
        if (done) done(false);
    }
    void open_play_window(PlayWindowSpec, std::function<void()>,
                          std::function<void(std::optional<std::string>)> created) override
    {
        if (created) created("The headless host has no windows");
    }
};

// No windows to release; a restart runs this host again with its own arguments.
class HostLifecycle final : public AppLifecycle {
public:
    explicit HostLifecycle(std::vector<std::string> args) : args_(std::move(args)) {}
    void cleanup() override { std::fflush(nullptr); }
    std::expected<void, std::string> restart(const std::filesystem::path& executable) override
    {
        return exec_launcher(executable, args_);
    }

private:
    std::vector<std::string> args_;
};

// No download queued or active and no game session open.
bool downloads_and_games_idle(AppState& state)
{
    {
        std::lock_guard lock(state.downloads_mutex);
        if (!state.downloads.queue.empty() || state.downloads.active || state.downloads.removing_leftovers ||
            state.downloads.moving_partials > 0)
            return false;
    }
    std::lock_guard lock(state.running_games_mutex);
    return state.running_games.empty();
}

// Runs the main thread's work until one of the paths in args "until_missing" is gone.
void wait_until_missing(HostMainThread& main_thread, const nlohmann::json& args)
{
    std::vector<std::string> paths;
    if (const auto* listed = json_member(args, "until_missing"); listed && listed->is_array()) {
        for (const auto& path : *listed) {
            if (path.is_string()) paths.push_back(path.get<std::string>());
        }
    }
    auto one_gone = [&paths] {
        struct stat info {};
        return std::ranges::any_of(paths, [&info](const std::string& path) { return ::lstat(path.c_str(), &info) != 0; });
    };
    main_thread.run_until(one_gone, std::chrono::steady_clock::now() + std::chrono::seconds(60),
                          std::chrono::milliseconds(5));
}

[[noreturn]] void usage()
{
    std::fputs("usage: tolvane-headless [--no-background] [--register-scheme] [--linger-ms N] [--wait-downloads] "
               "[--together] [--count-scans] CMD ARGS_JSON [CMD ARGS_JSON ...]\n"
               "       tolvane-headless [--no-background] [--register-scheme] --image PATH [--label L]\n",
               stderr);
    std::fflush(nullptr);
    std::_Exit(2);
}

[[noreturn]] void end_process(int code)
{
    // Background work ends with the process, as in the launcher.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

int host_main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);

    SetupOptions options;
    options.executable = current_executable();
    long linger_ms = 0;
    bool count_scans = false;
    bool register_scheme = false;
    bool wait_downloads = false;
    bool together = false;
    std::optional<std::string> image_path;
    std::string image_label = "main";
    std::vector<std::pair<std::string, nlohmann::json>> calls;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--no-background") {
            options.background = BackgroundWork::Skip;
        } else if (arg == "--register-scheme") {
            register_scheme = true;
        } else if (arg == "--image" && i + 1 < argc) {
            image_path = argv[++i];
        } else if (arg == "--label" && i + 1 < argc) {
            image_label = argv[++i];
        } else if (arg == "--wait-downloads") {
            wait_downloads = true;
        } else if (arg == "--count-scans") {
            count_scans = true;
        } else if (arg == "--together") {
            together = true;
        } else if (arg == "--linger-ms" && i + 1 < argc) {
            char* end = nullptr;
            linger_ms = std::strtol(argv[++i], &end, 10);
            if (!end || *end != '\0' || linger_ms < 0) usage();
        } else {
            break;
        }
    }
    if ((argc - i) % 2 != 0 || (image_path && i != argc)) usage();
    for (; i < argc; i += 2) {
        auto args = parse_json_strict(argv[i + 1]);
        if (!args) {
            std::fprintf(stderr, "arguments of %s are not JSON: %s\n", argv[i], args.error().c_str());
            usage();
        }
        calls.emplace_back(argv[i], std::move(*args));
    }

    HostMainThread main_thread;
    PrintingEventSink events(main_thread);
    NotingOpener opener;
    NoFolderDialog folder_dialog;
    NoWindows windows;
    HostLifecycle lifecycle(std::vector<std::string>(argv, argv + argc));
    SystemClock clock;
    auto* runtime = new Runtime();  // never destroyed: background loops never end
    DesktopSchemeRegistrar registrar(options.executable);
    // The user's own tolvane: links stay with the real launcher unless registering is asked for.
    DeepLinkService deep_links({argv[0]}, register_scheme ? &registrar : nullptr);

    AppHandle app;
    app.events = &events;
    app.main_thread = &main_thread;
    app.runtime = runtime;
    app.clock = &clock;
    app.opener = &opener;
    app.folder_dialog = &folder_dialog;
    app.windows = &windows;
    app.lifecycle = &lifecycle;
    const char* test_key = std::getenv("TOLVANE_HOST_UPDATE_PUBKEY");
    app.updater = UpdaterSettings{test_key ? std::string(test_key) : std::string(build_update_public_key()),
                                  options.executable};

    auto setup = setup_app(app, deep_links, options);
    if (!setup) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                     setup.error().message.c_str());
        end_process(1);
    }

    if (image_path) {
        // Like the window: the request is served on a task and finished on the main thread.
        std::string_view path = *image_path;
        if (path.starts_with('/')) path.remove_prefix(1);
        bool served = false;
        serve_image_request(app, image_label, std::string(path), [&](ImageResponse response) {
            main_thread.post([&served, response = std::move(response)] {
                nlohmann::ordered_json headers = nlohmann::ordered_json::array();
                for (const auto& [name, value] : response.headers) headers.push_back({name, value});
                nlohmann::ordered_json line = nlohmann::ordered_json::object();
                line["status"] = response.status;
                line["headers"] = std::move(headers);
                line["length"] = response.body.size();
                line["sha256"] = sha256_hex(response.body);
                print_line(line);
                served = true;
            });
        });
        main_thread.run_until([&served] { return served; }, std::nullopt);
        end_process(0);
    }

    std::size_t answers = 0;
    std::size_t sent = 0;
    for (auto& [command, args] : calls) {
        if (command == "host_wait") {
            wait_until_missing(main_thread, args);
            continue;
        }
        ++sent;
        auto respond = [&main_thread, &answers](CommandResult result) {
            main_thread.post([&answers, result = std::move(result)] {
                nlohmann::ordered_json line = nlohmann::ordered_json::object();
                if (result) {
                    auto written = written_json_text(*result);
                    line["ok"] = written ? nlohmann::ordered_json::parse(*written) : *result;
                } else {
                    line["err"] = result.error();
                }
                print_line(line);
                ++answers;
            });
        };
        if (!dispatch_command(app, Invocation{command, std::move(args), respond}))
            respond(std::unexpected(nlohmann::ordered_json(command_not_found_text(command))));
        if (!together) main_thread.run_until([&] { return answers == sent; }, std::nullopt);
    }
    main_thread.run_until([&] { return answers == sent; }, std::nullopt);
    std::optional<std::chrono::steady_clock::time_point> linger_end;
    if (linger_ms > 0) linger_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(linger_ms);
    if (wait_downloads) {
        // Work that follows an end (a session's report, a deferred update, the last events) is
        // given a moment to show itself before idle counts as final.
        constexpr auto settle = std::chrono::milliseconds(250);
        constexpr auto poll = std::chrono::milliseconds(20);
        for (;;) {
            main_thread.run_until([&] { return downloads_and_games_idle(*app.state); }, linger_end, poll);
            if (linger_end && std::chrono::steady_clock::now() >= *linger_end) break;
            auto settled = std::chrono::steady_clock::now() + settle;
            main_thread.run_until([&] { return !downloads_and_games_idle(*app.state); },
                                  linger_end && *linger_end < settled ? linger_end : settled, poll);
            if (downloads_and_games_idle(*app.state)) break;
        }
    } else if (linger_end) {
        main_thread.run_until([] { return false; }, linger_end);
    }
    if (count_scans) {
        nlohmann::ordered_json line = nlohmann::ordered_json::object();
        line["process_scans"] = app.state->process_scans.load();
        print_line(line);
    }
    end_process(0);
}

}  // namespace tolvane

int main(int argc, char** argv)
{
    return tolvane::host_main(argc, argv);
}
