#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "shell/services.h"

namespace tolvane {

// Its full definition is in state/app_state.h, for the files that use its fields.
struct AppState;

// The application handle: the managed state and the shell's services. Cheap to copy;
// tasks keep their own copy. The services outlive every task.
struct AppHandle {
    std::shared_ptr<AppState> state;  // set by setup, then never replaced
    EventSink* events = nullptr;
    MainThread* main_thread = nullptr;
    Runtime* runtime = nullptr;
    Clock* clock = nullptr;
    Opener* opener = nullptr;
    FolderDialog* folder_dialog = nullptr;
    WindowService* windows = nullptr;
    AppLifecycle* lifecycle = nullptr;
    UpdaterSettings updater;
};

// Event names may hold only letters and digits (any script), "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

// Sends the event to window "main"; a refused name or a failed send is dropped silently.
void emit_to_main(const AppHandle& app, std::string_view event, const nlohmann::json& payload);
void emit_to_main(const AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload);
// A null payload ("library://changed").
void emit_to_main(const AppHandle& app, std::string_view event, std::nullptr_t);

}  // namespace tolvane
