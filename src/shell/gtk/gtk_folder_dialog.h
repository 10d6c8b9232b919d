/*
 * A native folder picker whose work runs through the main-thread executor; parent_ is asked for
 * the window at each pick and may return null, which leaves the dialog unparented.
 */
#pragma once

#include <functional>

#include <gtk/gtk.h>

#include "shell/services.h"

namespace tolvane::gtk {

// The system's folder picker, transient for window "main".
class NativeFolderDialog final : public FolderDialog {
public:
    NativeFolderDialog(MainThread& main_thread, std::function<GtkWindow*()> parent);

    void pick_folder(const std::string& title, const std::filesystem::path& start_folder,
                     std::function<void(std::optional<std::filesystem::path>)> done) override;

private:
    MainThread& main_thread_;
    std::function<GtkWindow*()> parent_;
};

}  // namespace tolvane::gtk
