#include "lib/run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include "cache/image_scheme.h"
#include "commands/dispatcher.h"
#include "deeplink/deep_link.h"
#include "deeplink/deep_link_service.h"
#include "lib/app_context.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "setup/setup.h"
#include "shell/desktop_scheme_registrar.h"
#include "shell/process_restart.h"
#include "shell/gtk/gtk_folder_dialog.h"
#include "shell/gtk/gtk_main_thread.h"
#include "shell/gtk/gtk_opener.h"
#include "shell/gtk/web_shell.h"
#include "shell/page_painting.h"
#include "shell/single_instance.h"
#include "state/folders.h"
#include "updates/updater.h"

namespace tolvane {

namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

[[noreturn]] void end_process(int code)
{
    std::fflush(nullptr);
    std::_Exit(code);
}

[[noreturn]] void end_with_message(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    end_process(1);
}

void* build_context_on_thread(void* out)
{
    *static_cast<std::optional<AppContext>*>(out) = build_app_context(gtk::embedded_page_files());
    return nullptr;
}

// The context is built on a thread with a stack of its own size, then handed back through the join.
AppContext build_context_with_large_stack()
{
    std::optional<AppContext> context;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_STACK_BYTES);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, build_context_on_thread, &context);
    pthread_attr_destroy(&attributes);
    if (error != 0) end_with_message(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_join(thread, nullptr);
    return std::move(*context);
}

std::string working_folder()
{
    std::vector<char> buffer(4096);
    while (!::getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

bool has_argument(const std::vector<std::string>& args, std::string_view wanted)
{
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == wanted) return true;
    return false;
}

// Before a launcher update replaces the process: the windows and web views go on the main
// thread, then the new executable starts with this launch's arguments.
class GtkLifecycle final : public AppLifecycle {
public:
    GtkLifecycle(MainThread& main_thread, std::function<gtk::WebShell*()> shell, const std::vector<std::string>& args)
        : main_thread_(main_thread), shell_(std::move(shell)), args_(args)
    {
    }

    // Called from a task, never from the main thread, which it waits for.
    void cleanup() override
    {
        std::promise<void> done;
        auto finished = done.get_future();
        main_thread_.post([this, &done] {
            if (auto* shell = shell_()) shell->release_windows();
            done.set_value();
        });
        finished.wait();
    }

    std::expected<void, std::string> restart(const std::filesystem::path& executable) override
    {
        return exec_launcher(executable, args_);
    }

private:
    MainThread& main_thread_;
    std::function<gtk::WebShell*()> shell_;
    const std::vector<std::string>& args_;
};

// Everything the process keeps for its whole life; never destroyed, since the process ends
// with the event loop.
struct Launcher {
    AppContext context;
    std::unique_ptr<InstanceLock> instance;
    std::vector<std::string> args;
    std::unique_ptr<DesktopSchemeRegistrar> registrar;
    std::unique_ptr<DeepLinkService> deep_links;
    gtk::GioOpener opener;
    gtk::GtkMainThread main_thread;
    std::unique_ptr<gtk::NativeFolderDialog> folder_dialog;
    std::unique_ptr<gtk::WebShell> shell;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<GtkLifecycle> lifecycle;
    SystemClock clock;
    AppHandle app;
};

// On the loop's first turn: window "main", then setup, then the hand-over listener.
int start_launcher(void* data)
{
    auto* launcher = static_cast<Launcher*>(data);
    launcher->shell->create_main_window();
    SetupOptions options;
    options.executable = current_executable();
    auto setup = setup_app(launcher->app, *launcher->deep_links, options);
    if (!setup)
        end_with_message("Failed to setup app: error encountered during setup hook: " + setup.error().message);
    if (launcher->instance) {
        launcher->instance->start_listening([launcher](HandOver hand_over) {
            launcher->main_thread.post([launcher, hand_over = std::move(hand_over)] {
                on_second_instance(launcher->app, launcher->deep_links.get(), hand_over.args, hand_over.cwd);
            });
        });
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

void run(int argc, char** argv)
{
    // The TLS provider of libcurl, before any client exists.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    auto* launcher = new Launcher{.context = build_context_with_large_stack()};
    for (int i = 0; i < argc; ++i) launcher->args.emplace_back(argv[i]);

    // Single instance first: a later launch hands over its command line and ends here,
    // before any window and without needing a display.
    std::vector<std::filesystem::path> instance_folders = {runtime_folder()};
    if (instance_folders.front() != fallback_runtime_folder()) instance_folders.push_back(fallback_runtime_folder());
    auto instance = acquire_instance_lock_in_first(instance_folders);
    if (instance && !instance->lock) {
        send_hand_over(instance->folder, HandOver{working_folder(), launcher->args});
        end_process(0);
    }
    if (instance) {
        launcher->instance = std::move(instance->lock);
    } else {
        std::fprintf(stderr, "Running without the single-instance lock: %s\n", instance.error().message.c_str());
    }

    // A WebDriver session may drive the window only when the launcher was started for it.
    launcher->context.shell.automation =
        has_argument(launcher->args, "--automation") ? gtk::Automation::Allowed : gtk::Automation::Off;
    // A WebDriver screenshot waits for a composited frame, which the CPU painter of a still page
    // never makes: a driven window keeps OpenGL.
    auto always_software = environment_text("LIBGL_ALWAYS_SOFTWARE");
    const auto device_painting = choose_page_painting(
        "/dev", always_software ? std::optional<std::string_view>(*always_software) : std::nullopt);
    if (launcher->context.shell.automation == gtk::Automation::Off)
        launcher->context.shell.page_painting = device_painting;
    // A benchmark measures each painting path on the same machine.
    if (auto asked = environment_text("TOLVANE_PAGE_PAINTING")) {
        if (auto painting = page_painting_by_name(*asked))
            launcher->context.shell.page_painting = *painting;
        else
            std::fprintf(stderr, "TOLVANE_PAGE_PAINTING must be cpu or gpu, not \"%s\": ignored\n", asked->c_str());
    }
    launcher->context.shell.page_rasterising = page_rasterising(launcher->context.shell.page_painting, device_painting);
    // A driven window or a benchmark can ask for OpenGL where there is no GPU.
    choose_engine_rasteriser(launcher->context.shell.page_painting, launcher->context.shell.page_rasterising);

    if (!gtk_init_check(&argc, &argv))
        end_with_message("error while running the Tolvane launcher: cannot open the display");

    launcher->registrar = std::make_unique<DesktopSchemeRegistrar>(current_executable());
    launcher->deep_links =
        std::make_unique<DeepLinkService>(launcher->args, launcher->registrar.get(), launcher->context.deep_link_schemes);

    launcher->shell = std::make_unique<gtk::WebShell>(launcher->context.shell, launcher->main_thread);
    launcher->folder_dialog = std::make_unique<gtk::NativeFolderDialog>(
        launcher->main_thread, [launcher] { return launcher->shell->main_window(); });
    launcher->runtime = std::make_unique<Runtime>();
    launcher->lifecycle = std::make_unique<GtkLifecycle>(
        launcher->main_thread, [launcher] { return launcher->shell.get(); }, launcher->args);

    AppHandle& app = launcher->app;
    app.events = launcher->shell.get();
    app.main_thread = &launcher->main_thread;
    app.runtime = launcher->runtime.get();
    app.clock = &launcher->clock;
    app.opener = &launcher->opener;
    app.folder_dialog = launcher->folder_dialog.get();
    app.windows = launcher->shell.get();
    app.lifecycle = launcher->lifecycle.get();
    app.updater = UpdaterSettings{std::string(build_update_public_key()), current_executable()};

    launcher->shell->set_image_handler([launcher](std::string label, std::string path,
                                                  std::function<void(ImageResponse)> finish) {
        serve_image_request(launcher->app, std::move(label), std::move(path), std::move(finish));
    });
    launcher->shell->set_command_handler([launcher](std::string command, nlohmann::json args, CommandResponder respond) {
        return dispatch_command(launcher->app, Invocation{std::move(command), std::move(args), std::move(respond)});
    });

    g_idle_add_full(G_PRIORITY_HIGH, start_launcher, launcher, nullptr);
    gtk_main();
    end_process(0);
}

}  // namespace tolvane
