#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// The system's folder picker; answers the chosen folder or nothing, on the main thread.
struct FolderDialog {
    virtual ~FolderDialog() = default;
    virtual void pick_folder(const std::string& title,
                             std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

}  // namespace tolvane
