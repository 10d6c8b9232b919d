#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "cache/image_scheme.h"
#include "commands/dispatcher.h"
#include "shell/gtk/embedded.h"
#include "shell/gtk/glib_ptr.h"
#include "shell/page_painting.h"
#include "shell/services.h"

namespace tolvane::gtk {

// The page's own origin: a URI scheme of the launcher, served from the embedded files.
inline constexpr std::string_view PAGE_SCHEME = "tolvane-app";
inline constexpr std::string_view PAGE_ORIGIN = "tolvane-app://localhost";
inline constexpr std::string_view IMAGE_SCHEME = "timg";
// The name of the script-message handler the bridge script posts to.
inline constexpr std::string_view BRIDGE_HANDLER = "tolvane";

std::string page_url();
bool is_page_uri(std::string_view uri);

struct MainWindowConfig {
    std::string title = "Tolvane Games";
    int width = 1280;
    int height = 800;
    int min_width = 960;
    int min_height = 600;
    std::uint8_t red = 10, green = 12, blue = 16;
};

// Whether a WebDriver session may drive window "main".
enum class Automation { Off, Allowed };

struct ShellConfig {
    MainWindowConfig main_window;
    std::span<const EmbeddedFile> page_files;
    std::string_view bridge_script;
    std::span<const EmbeddedFile> icons;
    Automation automation = Automation::Off;
    PagePainting page_painting = PagePainting::Gpu;
    PageRasterising page_rasterising = PageRasterising::Hardware;
};

// Takes one page call on the main thread; false when the name is unknown.
using CommandHandler = std::function<bool(std::string command, nlohmann::json args, CommandResponder respond)>;

// Serves one "timg" request; `finish` may be called later from any thread.
using ImageHandler =
    std::function<void(std::string webview_label, std::string path, std::function<void(ImageResponse)> finish)>;

// The desktop shell on GTK 3 and WebKitGTK: window "main" with the embedded page and the
// bridge, events to the page, the "timg" scheme, and the play windows.
class WebShell final : public EventSink, public WindowService {
public:
    WebShell(ShellConfig config, MainThread& main_thread);
    ~WebShell() override;
    WebShell(const WebShell&) = delete;
    WebShell& operator=(const WebShell&) = delete;

    void set_command_handler(CommandHandler handler);
    void set_image_handler(ImageHandler handler);

    // Creates window "main" and loads the page. Main thread, once.
    void create_main_window();

    GtkWindow* main_window() const { return main_window_; }
    WebKitWebView* main_view() const { return main_view_; }
    WebKitWebView* play_view(std::string_view label) const;

    // Destroys every window and web view without ending the event loop. Main thread.
    void release_windows();

    void emit(std::string_view event, std::string payload_json) override;
    void focus_main() override;
    void present_play_window(std::string label, std::function<void(bool found)> done) override;
    void open_play_window(PlayWindowSpec request, std::function<void()> destroyed,
                          std::function<void(std::optional<std::string> error)> created) override;

private:
    struct Callbacks;
    struct PlayWindow {
        WebShell* shell;
        std::string label;
        GtkWidget* window;
        WebKitWebView* view;
        std::function<void()> destroyed;
    };

    bool main_view_on_page() const;
    void deliver_event(const std::string& event, const std::string& payload_json);
    void window_closed();

    ShellConfig config_;
    MainThread& main_thread_;
    CommandHandler command_handler_;
    ImageHandler image_handler_;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitWebContext> play_context_;
    GtkWindow* main_window_ = nullptr;
    WebKitWebView* main_view_ = nullptr;
    std::map<std::string, std::unique_ptr<PlayWindow>, std::less<>> play_windows_;
    int open_windows_ = 0;
};

}  // namespace tolvane::gtk
