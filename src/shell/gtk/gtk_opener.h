#pragma once

#include "shell/services.h"

namespace tolvane::gtk {

// Opens links and folders with the desktop's default handlers through GIO; never through a
// shell or a command line.
class GioOpener final : public Opener {
public:
    Result<void> open_url(const std::string& url) override;
    Result<void> open_folder(const std::filesystem::path& folder) override;
};

}  // namespace tolvane::gtk
