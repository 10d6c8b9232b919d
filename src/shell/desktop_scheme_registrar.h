#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/services.h"

namespace tolvane {

// Registers URL schemes for the current user the freedesktop way: a desktop entry in
// $XDG_DATA_HOME/applications that runs this executable, and the default-handler entry in
// $XDG_CONFIG_HOME/mimeapps.list. Folders are resolved from the environment on every call;
// no outside tool is run.
class DesktopSchemeRegistrar final : public SchemeRegistrar {
public:
    // `executable`: the canonical path of the running program; empty when it cannot be determined.
    explicit DesktopSchemeRegistrar(std::filesystem::path executable);

    bool is_registered(std::string_view scheme) override;
    Result<void> register_schemes(const std::vector<std::string>& schemes) override;

private:
    std::filesystem::path executable_;
};

// The Exec value that starts the executable with one link: the quoted path, then %u.
std::string desktop_exec_command(const std::filesystem::path& executable);

// The canonical path of the running executable, or empty.
std::filesystem::path current_executable();

// The desktop entry's file name: the application identifier and ".desktop".
std::string desktop_entry_name();

}  // namespace tolvane
