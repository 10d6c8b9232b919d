#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_error.h"

// The services the core uses of the desktop shell. The GTK shell implements them in
// src/shell/gtk; tests and the headless host use their own.
namespace tolvane {

// Events to the page of window "main". The payload is compact JSON text.
struct EventSink {
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// Runs work on the main thread, in posting order.
struct MainThread {
    virtual ~MainThread() = default;
    virtual void post(std::function<void()> work) = 0;
};

// Opens web links and folders with the system's default handler.
struct Opener {
    virtual ~Opener() = default;
    virtual Result<void> open_url(const std::string& url) = 0;
    virtual Result<void> open_folder(const std::filesystem::path& folder) = 0;
};

// The system's folder picker, opened on `start_folder`; answers the chosen folder or nothing,
// on the main thread.
struct FolderDialog {
    virtual ~FolderDialog() = default;
    virtual void pick_folder(const std::string& title, const std::filesystem::path& start_folder,
                             std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

// A window of its own for a game played in the browser engine: no bridge, no events,
// none of the launcher's URI schemes, permission requests denied.
struct PlayWindowSpec {
    std::string label;  // "play-" and the slug
    std::string url;
    std::string title;
    int width = 1280;
    int height = 800;
    int min_width = 0;
    int min_height = 0;
    std::uint8_t red = 0, green = 0, blue = 0;
};

// The windows of the shell. Callable from any thread; the shell carries the work to the main thread.
struct WindowService {
    virtual ~WindowService() = default;
    // Window "main" leaves the minimised state, shows itself and takes the focus; nothing when it is gone.
    virtual void focus_main() = 0;
    // Brings the play window of that label forward (unminimised, focused); answers on the main
    // thread whether there was one.
    virtual void present_play_window(std::string label, std::function<void(bool found)> done) = 0;
    // Creates a play window; `destroyed` runs once on the main thread after it is gone.
    // Fails with a text when a window of that label exists already.
    virtual void open_play_window(PlayWindowSpec request, std::function<void()> destroyed,
                                  std::function<void(std::optional<std::string> error)> created) = 0;
};

// Registration of the launcher as the handler of its deep-link scheme for the current user.
struct SchemeRegistrar {
    virtual ~SchemeRegistrar() = default;
    // Whether the scheme is registered to this very executable, exactly as it would be written.
    virtual bool is_registered(std::string_view scheme) = 0;
    // Registers each scheme in order, stopping at the first failure.
    virtual Result<void> register_schemes(const std::vector<std::string>& schemes) = 0;
};

// What a launcher update needs of the shell once the new executable is in place.
struct AppLifecycle {
    virtual ~AppLifecycle() = default;
    // Releases the shell's windows, web views and resources before the process image is
    // replaced. Callable from any thread; returns when it is done.
    virtual void cleanup() = 0;
    // Replaces this process by `executable`, started with the arguments this process was started
    // with. Returns only when that failed, with the reason.
    virtual std::expected<void, std::string> restart(const std::filesystem::path& executable) = 0;
};

// The self-updater's settings, fixed when the launcher starts.
struct UpdaterSettings {
    // The Base64 key line of a minisign .pub file; empty when the build has no update key.
    std::string public_key;
    // The running launcher's executable (canonical), which an update replaces.
    std::filesystem::path executable;
};

}  // namespace tolvane
