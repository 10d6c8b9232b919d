#pragma once

#include <span>
#include <string>
#include <vector>

#include "shell/gtk/embedded.h"
#include "shell/gtk/web_shell.h"

namespace tolvane {

// The build-time facts of the launcher, fixed for the life of the process.
struct PackageInfo {
    std::string name = "Tolvane";
    std::string version = "0.1.0";
    std::string authors = "Tolvane Games";
    std::string description = "Tolvane Games desktop launcher";
    std::string package_name = "tolvane-launcher";
};

struct AppContext {
    PackageInfo package;
    std::string identifier;
    gtk::ShellConfig shell;
    std::vector<std::string> deep_link_schemes;
};

// The context from the embedded page files; the rest is fixed at build time.
AppContext build_app_context(std::span<const gtk::EmbeddedFile> page_files);

}  // namespace tolvane
