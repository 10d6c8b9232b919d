// The baseline of the window benchmark: a bare GTK 3 window with one WebKitGTK view that loads
// a static page, with nothing of the launcher but its choice of painting path, so that both
// sides paint alike. The page reports its first frame the way the launcher's page does, and
// the program writes "first paint" to stderr then.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "shell/page_painting.h"

static const char PAGE[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title>"
    "<style>body{margin:0;background:#14161a;color:#e8e8e8;font:15px sans-serif}"
    "header{height:56px;background:#1c1f24}main{padding:24px}</style></head>"
    "<body><header></header><main><h1>Store</h1><p>A static page.</p></main>"
    "<script>requestAnimationFrame(() => window.webkit.messageHandlers.bench.postMessage("
    "'first paint ' + Math.round(performance.now()) + 'ms after navigation start'));</script>"
    "</body></html>";

static void on_message(WebKitUserContentManager *, WebKitJavascriptResult *result, gpointer)
{
    JSCValue *value = webkit_javascript_result_get_js_value(result);
    char *text = jsc_value_to_string(value);
    std::fprintf(stderr, "[bare] %s\n", text);
    std::fflush(stderr);
    g_free(text);
}

int main(int argc, char **argv)
{
    // The launcher's own choice, made the way it makes it; "--cpu" or "--gpu" (or
    // TOLVANE_PAGE_PAINTING, as the launcher reads it) measures one path on any machine.
    const char *always_software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    const char *asked_name = std::getenv("TOLVANE_PAGE_PAINTING");
    std::optional<std::string_view> asked;
    if (argc > 1 && std::string_view(argv[1]).starts_with("--")) asked = std::string_view(argv[1]).substr(2);
    else if (asked_name) asked = asked_name;
    auto device_painting = tolvane::choose_page_painting(
        "/dev", always_software ? std::optional<std::string_view>(always_software) : std::nullopt);
    auto painting = tolvane::page_painting_by_name(asked).value_or(device_painting);
    tolvane::choose_engine_rasteriser(painting, tolvane::page_rasterising(painting, device_painting));

    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    WebKitUserContentManager *manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-received::bench", G_CALLBACK(on_message), NULL);
    webkit_user_content_manager_register_script_message_handler(manager, "bench");
    WebKitSettings *settings = webkit_settings_new();
    if (painting == tolvane::PagePainting::Cpu)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    std::fprintf(stderr, "[bare] painting on the %s\n", painting == tolvane::PagePainting::Cpu ? "CPU" : "GPU");
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, "settings",
                                              settings, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), PAGE, "about:blank");
    g_object_unref(settings);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
