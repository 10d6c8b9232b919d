#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

class DeepLinkService;

// Offline fixtures mode: "TOLVANE_FIXTURES" is exactly "1", "yes" or "true".
bool fixtures_enabled();

// The API base override from the value of "TOLVANE_API": trimmed, trailing "/" removed,
// kept only when it then starts with "http://" or "https://".
std::optional<std::string> api_base_override(std::optional<std::string_view> value);

// The fixtures folder used when "TOLVANE_FIXTURES_DIR" is not set: the installed data folder
// beside an installed executable, else the build tree's fixtures folder.
std::filesystem::path default_fixtures_folder(const std::filesystem::path& executable);

enum class BackgroundWork { Start, Skip };

struct SetupOptions {
    BackgroundWork background = BackgroundWork::Start;
    // The running program's canonical path; empty when unknown.
    std::filesystem::path executable;
};

// Builds AppState and puts it into `app`, registers the deep-link scheme outside fixtures
// mode, takes the launch's deep links, listens for later ones and starts the background work.
// Runs once, on the main thread, before any page command.
Result<void> setup_app(AppHandle& app, DeepLinkService& deep_links, const SetupOptions& options);

// The background work of a running launcher. Each task gets its own copy of the handle.
void start_background_work(const AppHandle& app);

}  // namespace tolvane
