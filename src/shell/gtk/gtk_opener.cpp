/*
 * Opens links and folders with the desktop's default applications through GIO, and turns each
 * failure into an "open_failed" result that carries GLib's message when one is given.
 */
#include "shell/gtk/gtk_opener.h"

#include <sys/stat.h>

#include <gio/gio.h>

#include "shell/gtk/glib_ptr.h"

namespace tolvane::gtk {

Result<void> GioOpener::open_url(const std::string& url)
{
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) {
        GErrorPtr error(raw);
        // The fallback text covers a failure reported without a GError.
        return fail("open_failed", error ? error->message : "The link could not be opened");
    }
    return {};
}

Result<void> GioOpener::open_folder(const std::filesystem::path& folder)
{
    // The folder itself, not where a link would lead.
    struct stat info{};
    // lstat rather than stat: a symlink to a folder is refused, not followed.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail("open_failed", folder.string() + " is not a folder");
    GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_type("inode/directory", FALSE));
    if (!handler) return fail("open_failed", "No application is set up to open folders");
    GObjectPtr<GFile> file(g_file_new_for_path(folder.c_str()));
    // A one-element list on the stack; the launch call only reads it, and the GFile stays owned by
    // file.
    GList files{file.get(), nullptr, nullptr};
    GError* raw = nullptr;
    if (!g_app_info_launch(handler.get(), &files, nullptr, &raw)) {
        GErrorPtr error(raw);
        return fail("open_failed", error ? error->message : "The folder could not be opened");
    }
    return {};
}

}  // namespace tolvane::gtk
