/*
 * Fills the launcher's context: the embedded page files, bridge script and icons for the shell,
 * plus the identifier and the deep-link scheme.
 */
#include "lib/app_context.h"

#include "state/platform_profile.h"

namespace tolvane {

AppContext build_app_context(std::span<const gtk::EmbeddedFile> page_files)
{
    AppContext context;
    context.identifier = std::string(platform_profile::APP_IDENTIFIER);
    // A span only views the files, so they must outlive the context.
    context.shell.page_files = page_files;
    context.shell.bridge_script = gtk::embedded_bridge_script();
    context.shell.icons = gtk::embedded_icons();
    context.deep_link_schemes = {std::string(platform_profile::DEEP_LINK_SCHEME)};
    return context;
}

}  // namespace tolvane
