/*
 * Shows the desktop's native folder chooser and hands the chosen folder, or nothing, to a
 * callback. pick_folder posts the dialog's creation to the main thread. A heap PendingPick carries
 * the dialog and the callback to the response handler, which frees both and then calls back.
 */
#include "shell/gtk/gtk_folder_dialog.h"

#include "shell/gtk/glib_ptr.h"

namespace tolvane::gtk {

namespace {

// Lives from showing the dialog until its response, and owns the dialog's only reference.
struct PendingPick {
    GtkFileChooserNative* dialog;
    std::function<void(std::optional<std::filesystem::path>)> done;
};

void on_response(GtkNativeDialog*, gint response, gpointer data)
{
    auto* pending = static_cast<PendingPick*>(data);
    std::optional<std::filesystem::path> chosen;
    // Any response but accept, including a dismissed dialog, yields nothing; an accepted dialog
    // with no local file name yields nothing too.
    if (response == GTK_RESPONSE_ACCEPT) {
        GString_ptr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(pending->dialog)));
        if (name) chosen = std::filesystem::path(name.get());
    }
    // The callback is moved out and run last, after the dialog and the record are freed, so it may
    // start another pick without touching freed state.
    auto done = std::move(pending->done);
    g_object_unref(pending->dialog);
    delete pending;
    done(std::move(chosen));
}

}  // namespace

NativeFolderDialog::NativeFolderDialog(MainThread& main_thread, std::function<GtkWindow*()> parent)
    : main_thread_(main_thread), parent_(std::move(parent))
{
}

void NativeFolderDialog::pick_folder(const std::string& title, const std::filesystem::path& start_folder,
                                     std::function<void(std::optional<std::filesystem::path>)> done)
{
    // The title and start folder are copied into the task, because the caller's references may be
    // gone when the main thread runs it.
    main_thread_.post([this, title, start_folder, done = std::move(done)]() mutable {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), parent_ ? parent_() : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
        // Set before showing: otherwise the chooser opens on its "Recent" list.
        if (!start_folder.empty())
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start_folder.c_str());
        // Freed by on_response; the signal's data is its only pointer.
        auto* pending = new PendingPick{dialog, std::move(done)};
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
}

}  // namespace tolvane::gtk
