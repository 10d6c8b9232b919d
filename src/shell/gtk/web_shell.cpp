/*
 * Hosts the launcher page in a WebKit main window and opens separate play windows for games. The
 * page comes from embedded Brotli files through PAGE_SCHEME, and IMAGE_SCHEME requests go to the
 * image handler. Page calls arrive as script messages for the command handler; replies and emitted
 * events are both posted through the main-thread executor, so they reach the page in order. Play
 * windows get a context of their own with no schemes or bridge. open_windows_ counts live windows,
 * and the last one's destruction quits the GTK main loop.
 */
#include "shell/gtk/web_shell.h"

#include <vector>

#include <brotli/decode.h>
#include <libsoup/soup.h>

#include "shell/content_policy.h"
#include "state/json_text.h"
#include "state/platform_profile.h"

namespace tolvane::gtk {

namespace {

// Inflates into a buffer of the recorded size. A decoder failure or a size mismatch yields
// nothing, which page_request answers with 404.
std::optional<std::string> decompress(const EmbeddedFile& file)
{
    std::string out(file.original_size, '\0');
    std::size_t size = out.size();
    auto result = BrotliDecoderDecompress(file.bytes.size(), file.bytes.data(), &size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.original_size) return std::nullopt;
    return out;
}

// Finishes a scheme request with a status, headers and a body.
void finish_request(WebKitURISchemeRequest* request, unsigned status, std::string body, std::string_view content_type,
                    const HttpHeaders& headers)
{
    auto size = static_cast<gint64>(body.size());
    // The body is copied into GLib memory that the GBytes owns, so the std::string may go when
    // this function returns.
    GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), body.size()), body.size());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference to the bytes, so this one can be dropped.
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
    if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
    // Headers are attached only when some are given; the content type is set on its own, even
    // without them.
    if (!headers.empty()) {
        SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Case-insensitive lookup of the first header with that name; lower_name must already be
// lowercase. No match gives an empty string, which finish_request takes as no content type.
std::string header_value(const HttpHeaders& headers, std::string_view lower_name)
{
    for (const auto& [name, value] : headers) {
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
        if (lower == lower_name) return value;
    }
    return {};
}

// Drops the reply and context references that bridge_message took, so each reply must be completed
// exactly once.
void complete_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text)
{
    GObjectPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

void set_window_background(GtkWidget* window, const MainWindowConfig& config)
{
    // red 16, green 16, blue 20 gives "window { background-color: rgb(16,16,20); }".
    auto css = "window { background-color: rgb(" + std::to_string(config.red) + "," + std::to_string(config.green) +
               "," + std::to_string(config.blue) + "); }";
    GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GtkWidget* new_window(const std::string& title, int width, int height, int min_width, int min_height, std::uint8_t red,
                      std::uint8_t green, std::uint8_t blue, WebKitWebView* view)
{
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    // A minimum size is set only when at least one bound is positive.
    if (min_width > 0 || min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = min_width;
        hints.min_height = min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    MainWindowConfig colours;
    colours.red = red;
    colours.green = green;
    colours.blue = blue;
    set_window_background(window, colours);
    // The view gets the window's colour, so both show the same background before the page paints.
    GdkRGBA rgba{red / 255.0, green / 255.0, blue / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &rgba);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // No file drops onto the page: a drop would try to navigate to the file.
    gtk_drag_dest_unset(GTK_WIDGET(view));
    return window;
}

void set_default_icons(std::span<const EmbeddedFile> icons)
{
    // Each icon is decoded from its PNG bytes; one that fails to decode is skipped.
    GList* list = nullptr;
    for (const auto& icon : icons) {
        GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
        if (!gdk_pixbuf_loader_write(loader.get(), icon.bytes.data(), icon.bytes.size(), nullptr) ||
            !gdk_pixbuf_loader_close(loader.get(), nullptr))
            continue;
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()))
            list = g_list_append(list, g_object_ref(pixbuf));
    }
    // A broken icon leaves the window without one; nothing to tell anyone.
    if (list) gtk_window_set_default_icon_list(list);
    // GTK keeps references of its own, so the list and the references it holds are dropped here.
    g_list_free_full(list, g_object_unref);
}

// A script the page's top frame runs before its own.
void add_script_at_start(WebKitUserContentManager* content, std::string_view source)
{
    std::string text(source);
    // Injected into the top frame only: subframes get no copy.
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// What the accept button of the page's confirmation says. One that deletes a game ("Uninstall
// {title}?") says so in the destructive style; one that only takes a game off the list ("Remove
// {title} ...?", its files staying where they are) says that, plainly.
struct ConfirmButton {
    const char* label;
    bool destructive;
};

// "Uninstall Foo?" gives "_Uninstall" in the destructive style; a heading with neither prefix gets
// a plain "_OK".
ConfirmButton confirm_button(std::string_view heading)
{
    if (heading.starts_with("Uninstall ")) return {"_Uninstall", true};
    if (heading.starts_with("Remove ")) return {"_Remove", false};
    return {"_OK", false};
}

// The theme marks a focused dialog button with a faint dotted line: the launcher's dialogs ring it
// in a solid line of the page's accent.
void mark_focus_plainly(const std::vector<GtkWidget*>& buttons)
{
    static constexpr char focus_ring[] =
        "button:focus { outline-style: solid; outline-width: 2px; outline-offset: -4px; outline-color: #ffb547; }";
    // One provider serves every button; each style context keeps its own reference to it.
    GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), focus_ring, -1, nullptr);
    for (GtkWidget* button : buttons)
        gtk_style_context_add_provider(gtk_widget_get_style_context(button), GTK_STYLE_PROVIDER(provider.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The page's text: the first paragraph as the dialog's heading, the rest beneath it.
std::pair<std::string, std::string> dialog_texts(std::string_view message)
{
    // "Remove X?\n\nIts files stay." gives ("Remove X?", "Its files stay."); text without a blank
    // line is all heading.
    auto blank_line = message.find("\n\n");
    if (blank_line == std::string_view::npos) return {std::string(message), {}};
    return {std::string(message.substr(0, blank_line)), std::string(message.substr(blank_line + 2))};
}

// The page's confirmation or alert, waiting for its GTK dialog's answer.
struct PendingScriptDialog {
    WebKitScriptDialog* dialog;
    // Starts as FALSE, so a dialog destroyed without an answer declines.
    gboolean confirmed = FALSE;
};

// What a play window shows when its game's address cannot be loaded: WebKit's own error page
// draws dark text, unreadable on the window's dark background. The texts are filled in one pass
// over the embedded page, so a reason holding "{address}" stays text.
std::string play_error_page(const char* failing_uri, const GError* error)
{
    // Both texts are markup-escaped before filling, so neither can add tags to the page.
    GString_ptr uri(g_markup_escape_text(failing_uri ? failing_uri : "", -1));
    GString_ptr reason(g_markup_escape_text(error && error->message ? error->message : "", -1));
    const std::pair<std::string_view, const char*> fills[] = {{"{reason}", reason.get()}, {"{address}", uri.get()}};
    std::string_view page = embedded_text("play_error.html");
    std::string filled;
    // At each position the placeholders are tried in turn: a match appends the escaped text and
    // jumps past the placeholder, and otherwise one byte is copied.
    for (std::size_t at = 0; at < page.size();) {
        bool replaced = false;
        for (const auto& [placeholder, text] : fills) {
            if (page.substr(at).starts_with(placeholder)) {
                filled += text;
                at += placeholder.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) filled += page[at++];
    }
    return filled;
}

}  // namespace

// The page's entry document; it is also what a crashed web process reloads.
std::string page_url()
{
    std::string url(PAGE_ORIGIN);
    url += "/index.html";
    return url;
}

// Requires the origin followed by '/', so an address whose host merely begins with the origin's
// text is not taken as the page.
bool is_page_uri(std::string_view uri)
{
    std::string prefix(PAGE_ORIGIN);
    prefix += '/';
    return uri.starts_with(prefix);
}

// The mouse's back and forward buttons as X numbers them.
constexpr guint X_BACK_BUTTON = 8;
constexpr guint X_FORWARD_BUTTON = 9;

// The C callbacks of GTK and WebKit signals and URI schemes.
struct WebShell::Callbacks {
    // Serves embedded page files by exact path, with "" and "/" meaning /index.html. Each served
    // file carries a Content-Security-Policy built with a fresh nonce; an unknown path or a file
    // that fails to decompress gets an empty 404.
    static void page_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* shell = static_cast<WebShell*>(data);
        std::string_view path = webkit_uri_scheme_request_get_path(request);
        if (path.empty() || path == "/") path = "/index.html";
        for (const auto& file : shell->config_.page_files) {
            if (file.key != path) continue;
            auto body = decompress(file);
            // break leads to the 404 below.
            if (!body) break;
            HttpHeaders headers{{"Content-Security-Policy", content_security_policy(fresh_policy_nonce())}};
            finish_request(request, 200, std::move(*body), file.mime_type, headers);
            return;
        }
        finish_request(request, 404, {}, "text/plain", {});
    }

    static void image_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* shell = static_cast<WebShell*>(data);
        // The handler learns only whether the request came from the main view; any other view is
        // labelled "other".
        std::string label = webkit_uri_scheme_request_get_web_view(request) == shell->main_view_ ? "main" : "other";
        std::string_view path = webkit_uri_scheme_request_get_path(request);
        if (path.starts_with('/')) path.remove_prefix(1);
        if (!shell->image_handler_) {
            finish_request(request, 404, {}, {}, {});
            return;
        }
        // The request is kept alive until the handler answers, possibly from another thread;
        // finishing it and dropping the reference both happen on the main thread.
        g_object_ref(request);
        MainThread* main_thread = &shell->main_thread_;
        shell->image_handler_(label, std::string(path), [main_thread, request](ImageResponse response) {
            main_thread->post([request, response = std::move(response)]() mutable {
                auto type = header_value(response.headers, "content-type");
                finish_request(request, response.status, std::move(response.body), type, response.headers);
                g_object_unref(request);
            });
        });
    }

    // Refuses a call unless the main view shows the page, a command handler is set and the message
    // is a string. The call must parse as JSON with a string "cmd". Every path returns TRUE,
    // telling WebKit the reply is taken care of.
    static gboolean bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                   gpointer data)
    {
        auto* shell = static_cast<WebShell*>(data);
        if (!shell->main_view_on_page() || !shell->command_handler_ || !jsc_value_is_string(message)) {
            webkit_script_message_reply_return_error_message(reply, "Refused");
            return TRUE;
        }
        GString_ptr text(jsc_value_to_string(message));
        auto call = parse_json_strict(text.get());
        auto command = call ? json_string_member(*call, "cmd") : std::nullopt;
        if (!command) {
            webkit_script_message_reply_return_error_message(reply, "Malformed call");
            return TRUE;
        }
        const auto* args = json_member(*call, "args");
        // Referenced here and released in complete_reply, so a responder called later or on
        // another thread still has both.
        webkit_script_message_reply_ref(reply);
        auto* context = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message)));
        MainThread* main_thread = &shell->main_thread_;
        // Every answer goes through the main-thread FIFO, behind the events emitted before it.
        CommandResponder respond = [main_thread, reply, context](CommandResult result) {
            main_thread->post(
                [reply, context, text = command_reply_text(result)] { complete_reply(reply, context, text); });
        };
        // A false return means no handler took the command, and the page gets an error naming it.
        // Missing args are passed as JSON null.
        if (!shell->command_handler_(*command, args ? *args : nlohmann::json(nullptr), respond))
            respond(std::unexpected(nlohmann::ordered_json(command_not_found_text(*command))));
        return TRUE;
    }

    static gboolean main_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer)
    {
        // Every new-window request is refused; links meant for another window do nothing.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Navigation of the main view is allowed only within the page origin; decisions of other
        // types fall through to WebKit's default.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (!uri || !is_page_uri(uri)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    static void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer)
    {
        // A crashed web process leaves the view blank; loading the page again restores it.
        webkit_web_view_load_uri(view, page_url().c_str());
    }

    static void main_destroyed(GtkWidget*, gpointer data)
    {
        // The pointers are cleared first, so later posted work and main_view_on_page see the
        // window as gone.
        auto* shell = static_cast<WebShell*>(data);
        shell->main_window_ = nullptr;
        shell->main_view_ = nullptr;
        shell->window_closed();
    }

    static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
    {
        // Names the application for the automation session and makes the session drive the
        // existing main view instead of a new one.
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Tolvane");
        webkit_application_info_set_version(info, 0, 1, 0);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), data);
    }

    static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data)
    {
        return static_cast<WebShell*>(data)->main_view_;
    }

    // WebKit gives the page X's back button as a press of the main button (0), never as the back
    // button. The window takes the button and hands the page its release as the DOM's back button
    // (3), which the page answers as it does in any engine.
    static gboolean main_back_button(GtkWidget*, GdkEventButton* event, gpointer data)
    {
        // The forward button would press the control under the pointer the same way; the page has no
        // forward, so it does nothing.
        if (event->button == X_FORWARD_BUTTON) return TRUE;
        // Any other button goes on to the page untouched.
        if (event->button != X_BACK_BUTTON) return FALSE;
        auto* shell = static_cast<WebShell*>(data);
        // Press and release are both swallowed; only the release, and only while the page is
        // shown, reaches the page's handler with the event's x and y.
        if (event->type == GDK_BUTTON_RELEASE && shell->main_view_on_page()) {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&builder, "{sv}", "x", g_variant_new_double(event->x));
            g_variant_builder_add(&builder, "{sv}", "y", g_variant_new_double(event->y));
            webkit_web_view_call_async_javascript_function(shell->main_view_, "window.__tolvaneBackButton(x, y);", -1,
                                                           g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                           nullptr, nullptr);
        }
        return TRUE;
    }

    // The same engine hands a game X's side buttons as presses of its main button, which fire or
    // place something in a game that acts on a press. The play window takes them before the game
    // does: the game gets nothing of them.
    static gboolean play_side_buttons(GtkWidget*, GdkEventButton* event, gpointer)
    {
        // Returning TRUE stops the event, press and release alike.
        return event->button == X_BACK_BUTTON || event->button == X_FORWARD_BUTTON;
    }

    static gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
    {
        // Every permission a game asks for is refused.
        webkit_permission_request_deny(request);
        return TRUE;
    }

    // The page's alerts and confirmations in a dialog of the launcher's own, over its window.
    static gboolean script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data)
    {
        auto* shell = static_cast<WebShell*>(data);
        const auto type = webkit_script_dialog_get_dialog_type(dialog);
        // Prompts and before-unload dialogs are left to WebKit's default handling.
        if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
        const char* message = webkit_script_dialog_get_message(dialog);
        auto [heading, details] = dialog_texts(message ? message : "");
        // The view's top-level becomes the parent only if it is a real window; otherwise the
        // dialog has none.
        GtkWidget* parent = gtk_widget_get_toplevel(GTK_WIDGET(view));
        GtkWidget* box = gtk_message_dialog_new(
            gtk_widget_is_toplevel(parent) ? GTK_WINDOW(parent) : nullptr,
            GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
            heading.c_str());
        if (!details.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", details.c_str());
        gtk_window_set_title(GTK_WINDOW(box), shell->config_.main_window.title.c_str());
        std::vector<GtkWidget*> buttons;
        if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
            buttons.push_back(gtk_dialog_add_button(GTK_DIALOG(box), "_OK", GTK_RESPONSE_ACCEPT));
            gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT);
        } else {
            buttons.push_back(gtk_dialog_add_button(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL));
            const ConfirmButton accept = confirm_button(heading);
            // Any label but "_OK" concerns a game, which makes Cancel the default below.
            const bool about_a_game = std::string_view(accept.label) != "_OK";
            GtkWidget* yes = gtk_dialog_add_button(GTK_DIALOG(box), accept.label, GTK_RESPONSE_ACCEPT);
            buttons.push_back(yes);
            if (accept.destructive) gtk_style_context_add_class(gtk_widget_get_style_context(yes), "destructive-action");
            // Enter never deletes a game, nor takes one off the list, by accident.
            gtk_dialog_set_default_response(GTK_DIALOG(box), about_a_game ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
        }
        mark_focus_plainly(buttons);
        // The script dialog is referenced so it stays valid until the GTK dialog is destroyed; the
        // page waits until it is closed.
        auto* pending = new PendingScriptDialog{webkit_script_dialog_ref(dialog)};
        g_signal_connect(box, "response", G_CALLBACK(script_dialog_answered), pending);
        // Answer and cleanup are split: response only records the choice and destroys the box,
        // while destroy, which also fires when the parent window goes, tells WebKit and frees the
        // record.
        g_signal_connect(box, "destroy", G_CALLBACK(script_dialog_closed), pending);
        gtk_widget_show(box);
        // GTK shows the focus only after a key press; the button Enter answers is marked from the start.
        gtk_window_set_focus_visible(GTK_WINDOW(box), TRUE);
        return TRUE;
    }

    static void script_dialog_answered(GtkDialog* box, int response, gpointer data)
    {
        // Only accept confirms; Cancel, Escape or closing the box leave it declined.
        static_cast<PendingScriptDialog*>(data)->confirmed = response == GTK_RESPONSE_ACCEPT;
        gtk_widget_destroy(GTK_WIDGET(box));
    }

    // Also when the window goes with the dialog still open: the page is never left waiting.
    static void script_dialog_closed(GtkWidget*, gpointer data)
    {
        auto* pending = static_cast<PendingScriptDialog*>(data);
        // Alerts have no answer to set; only confirmations get one.
        if (webkit_script_dialog_get_dialog_type(pending->dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(pending->dialog, pending->confirmed);
        webkit_script_dialog_close(pending->dialog);
        webkit_script_dialog_unref(pending->dialog);
        delete pending;
    }

    static gboolean play_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer)
    {
        // A stopped load or a download is no failure to show.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
            return FALSE;
        // The error page is loaded with the failing address as its own, so the view keeps showing
        // that address.
        webkit_web_view_load_alternate_html(view, play_error_page(failing_uri, error).c_str(), failing_uri, nullptr);
        return TRUE;
    }

    static void play_destroyed(GtkWidget*, gpointer data)
    {
        // play is owned by play_windows_; its shell, label and callback are read or moved out
        // before the erase frees it.
        auto* play = static_cast<PlayWindow*>(data);
        WebShell* shell = play->shell;
        auto destroyed = std::move(play->destroyed);
        shell->play_windows_.erase(play->label);  // frees play
        // destroyed runs before the count drops, so it also runs when this was the last window.
        if (destroyed) destroyed();
        shell->window_closed();
    }
};

// Posted tasks capture this, so they must run before the shell is destroyed.
WebShell::WebShell(ShellConfig config, MainThread& main_thread) : config_(config), main_thread_(main_thread) {}

WebShell::~WebShell()
{
    release_windows();
}

void WebShell::release_windows()
{
    // Handlers go first: these closings must neither end the loop nor end play sessions.
    if (main_window_) {
        g_signal_handlers_disconnect_by_data(main_window_, this);
        gtk_widget_destroy(GTK_WIDGET(main_window_));
        main_window_ = nullptr;
        main_view_ = nullptr;
    }
    // Each play window's handlers are disconnected by its PlayWindow pointer, so no destroyed
    // callback runs here.
    for (auto& [label, play] : play_windows_) {
        g_signal_handlers_disconnect_by_data(play->window, play.get());
        gtk_widget_destroy(play->window);
    }
    play_windows_.clear();
    // Every tracked window is gone, so the count starts over.
    open_windows_ = 0;
}

void WebShell::set_command_handler(CommandHandler handler)
{
    command_handler_ = std::move(handler);
}

void WebShell::set_image_handler(ImageHandler handler)
{
    image_handler_ = std::move(handler);
}

void WebShell::create_main_window()
{
    // Asks the GTK theme for its dark variant before any window exists.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    // The main view's own context holds both custom schemes; play windows use another.
    context_.reset(webkit_web_context_new());
    const bool automation = config_.automation == Automation::Allowed;
    if (automation) {
        webkit_web_context_set_automation_allowed(context_.get(), TRUE);
        g_signal_connect(context_.get(), "automation-started", G_CALLBACK(Callbacks::automation_started), this);
    }
    webkit_web_context_register_uri_scheme(context_.get(), std::string(PAGE_SCHEME).c_str(), Callbacks::page_request,
                                           this, nullptr);
    webkit_web_context_register_uri_scheme(context_.get(), std::string(IMAGE_SCHEME).c_str(), Callbacks::image_request,
                                           this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_.get());
    // WebKit then treats both schemes as secure, as it treats https.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(PAGE_SCHEME).c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(IMAGE_SCHEME).c_str());

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // The bridge script runs at document start, ahead of the page's own scripts; the software
    // painting script follows it only for software rasterising.
    add_script_at_start(content.get(), config_.bridge_script);
    if (config_.page_rasterising == PageRasterising::Software)
        add_script_at_start(content.get(), embedded_text("software_painting.js"));
    // Registering with reply lets bridge_message answer each call later; the signal name is the
    // generic signal with the handler's name as its detail.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), std::string(BRIDGE_HANDLER).c_str(), nullptr);
    auto signal = "script-message-with-reply-received::" + std::string(BRIDGE_HANDLER);
    g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(Callbacks::bridge_message), this);

    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    if (config_.page_painting == PagePainting::Cpu)
        webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (automation) {
        // A driven window has nobody at its inspector: the page's console goes to standard output,
        // where the driver's log shows policy refusals and script errors from the first line on.
        webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
    }
    // All of these properties are given at construction, is-controlled-by-automation among them.
    main_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                              content.get(), "settings", settings.get(), "is-controlled-by-automation",
                                              automation, nullptr));
    g_signal_connect(main_view_, "decide-policy", G_CALLBACK(Callbacks::main_decide_policy), this);
    g_signal_connect(main_view_, "web-process-terminated", G_CALLBACK(Callbacks::web_process_terminated), this);
    g_signal_connect(main_view_, "script-dialog", G_CALLBACK(Callbacks::script_dialog), this);
    // Both press and release go to main_back_button, which swallows the side buttons either way.
    g_signal_connect(main_view_, "button-press-event", G_CALLBACK(Callbacks::main_back_button), this);
    g_signal_connect(main_view_, "button-release-event", G_CALLBACK(Callbacks::main_back_button), this);
    // The page starts loading before the window is built: its web process starts meanwhile.
    webkit_web_view_load_uri(main_view_, page_url().c_str());
    // Applies to windows without an icon of their own, play windows included.
    set_default_icons(config_.icons);

    const auto& window = config_.main_window;
    main_window_ = GTK_WINDOW(new_window(window.title, window.width, window.height, window.min_width, window.min_height,
                                         window.red, window.green, window.blue, main_view_));
    g_signal_connect(main_window_, "destroy", G_CALLBACK(Callbacks::main_destroyed), this);
    // Counted once per window; window_closed undoes it from the destroy handler.
    ++open_windows_;
    gtk_widget_show_all(GTK_WIDGET(main_window_));
    // Keyboard focus goes to the page, so keys reach it without a click.
    gtk_widget_grab_focus(GTK_WIDGET(main_view_));
}

bool WebShell::main_view_on_page() const
{
    // False once the main window is destroyed, and also while the view has no address or one
    // outside the page origin.
    if (!main_view_) return false;
    const char* uri = webkit_web_view_get_uri(main_view_);
    return uri && is_page_uri(uri);
}

WebKitWebView* WebShell::play_view(std::string_view label) const
{
    auto found = play_windows_.find(label);
    // Null for an unknown label.
    return found == play_windows_.end() ? nullptr : found->second->view;
}

void WebShell::emit(std::string_view event, std::string payload_json)
{
    // Name and payload are copied into the task, and delivery happens on the main thread in
    // posting order.
    main_thread_.post([this, event = std::string(event), payload = std::move(payload_json)] {
        deliver_event(event, payload);
    });
}

void WebShell::deliver_event(const std::string& event, const std::string& payload_json)
{
    // Events that arrive before the page loads, or after the main window is gone, are dropped, not
    // queued.
    if (!main_view_on_page()) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    // The name and payload travel as arguments: no script text is built from them.
    webkit_web_view_call_async_javascript_function(main_view_, "window.__tolvaneDeliver(event, payload);", -1,
                                                   g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
}

void WebShell::focus_main()
{
    main_thread_.post([this] {
        // Does nothing once the main window is destroyed; otherwise restores, shows and raises it.
        if (!main_window_) return;
        gtk_window_deiconify(main_window_);
        gtk_widget_show(GTK_WIDGET(main_window_));
        gtk_window_present(main_window_);
    });
}

void WebShell::present_play_window(std::string label, std::function<void(bool found)> done)
{
    // done learns on the main thread whether a window with the label existed; a missing label only
    // reports false.
    main_thread_.post([this, label = std::move(label), done = std::move(done)] {
        auto found = play_windows_.find(label);
        if (found != play_windows_.end()) {
            gtk_window_deiconify(GTK_WINDOW(found->second->window));
            gtk_window_present(GTK_WINDOW(found->second->window));
        }
        if (done) done(found != play_windows_.end());
    });
}

void WebShell::open_play_window(PlayWindowSpec request, std::function<void()> destroyed,
                                std::function<void(std::optional<std::string> error)> created)
{
    main_thread_.post([this, request = std::move(request), destroyed = std::move(destroyed),
                       created = std::move(created)]() mutable {
        // "main" is the launcher's own label and labels are unique; either clash goes to created,
        // and nothing is built.
        if (request.label == "main" || play_windows_.contains(request.label)) {
            if (created) created("a window labelled " + request.label + " exists already");
            return;
        }
        // Its own engine context: none of the launcher's schemes, no bridge, no events.
        if (!play_context_) play_context_.reset(webkit_web_context_new());
        GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", play_context_.get(),
                                                  "user-content-manager", content.get(), nullptr));
        // Play views pass no data: their handlers need no shell.
        g_signal_connect(view, "permission-request", G_CALLBACK(Callbacks::deny_permission), nullptr);
        g_signal_connect(view, "load-failed", G_CALLBACK(Callbacks::play_load_failed), nullptr);
        g_signal_connect(view, "button-press-event", G_CALLBACK(Callbacks::play_side_buttons), nullptr);
        g_signal_connect(view, "button-release-event", G_CALLBACK(Callbacks::play_side_buttons), nullptr);
        GtkWidget* window = new_window(request.title, request.width, request.height, request.min_width,
                                       request.min_height, request.red, request.green, request.blue, view);
        // The destroy handler's data is this PlayWindow, which play_windows_ owns; release_windows
        // disconnects by the same pointer.
        auto play = std::make_unique<PlayWindow>(PlayWindow{this, request.label, window, view, std::move(destroyed)});
        g_signal_connect(window, "destroy", G_CALLBACK(Callbacks::play_destroyed), play.get());
        play_windows_.emplace(request.label, std::move(play));
        ++open_windows_;
        gtk_widget_show_all(window);
        // The load starts once the window is shown; a failed load is then replaced by the error
        // page.
        webkit_web_view_load_uri(view, request.url.c_str());
        // created is told of success once the load has started, not when it finishes.
        if (created) created(std::nullopt);
    });
}

// Called from the destroy handlers; release_windows disconnects them first, so its own closings
// never come here. Outside gtk_main there is no loop to quit.
void WebShell::window_closed()
{
    // Closing the last window ends the event loop.
    if (--open_windows_ == 0 && gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace tolvane::gtk
