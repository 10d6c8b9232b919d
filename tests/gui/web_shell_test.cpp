/*
 * Drives a real WebShell with GTK and WebKit on a display. SetUp points the home and runtime
 * folders at a temporary folder, creates the main window with the embedded page, bridge script and
 * icons, and waits until the page itself has loaded. Commands from the page reach handle, and
 * image requests reach a handler that answers from a detached thread. Tests run page scripts
 * through run_js, which turns the GTK loop through wait_until until the call finishes. Play
 * sessions run play_web on a task thread while the loop turns on this one.
 */
#include <atomic>
#include <future>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/gtk/gtk_main_thread.h"
#include "shell/gtk/web_shell.h"
#include "launch/play_web.h"
#include "state/app_state.h"
#include "support/loopback_server.h"
#include "state/json_text.h"
#include "support/test_support.h"

namespace tolvane::gtk {
namespace {

using tolvane::testing::TempDir;

// A 1x1 PNG the fake image handler serves.
const std::string PIXEL_PNG(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xff\xff?\0\x05\xfe\x02\xfe\xa7\x35\x81\x84\0\0\0\0IEND\xae\x42\x60\x82",
    70);

// Checks done once per iteration of the GTK main loop, so pending callbacks run between checks.
// When no event is pending it sleeps 1 ms rather than spinning. It returns false once the limit
// passes with done still false.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

// Runs an async function body in the view and gives its result as JSON text ("error: ..." on failure).
std::string run_js(WebKitWebView* view, const std::string& body)
{
    // Kept on this frame and written by the callback, so run_js must wait for done before it
    // returns.
    struct Outcome {
        bool done = false;
        std::string text;
    } outcome;
    // The body runs as an async function body, so it may await; the result is its returned value
    // once that settles.
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                // The result is serialised with no indent. undefined has no JSON form, so it is
                // reported as the word undefined.
                GString_ptr json(jsc_value_to_json(value, 0));
                out->text = json ? json.get() : "undefined";
                g_object_unref(value);
            } else {
                out->text = std::string("error: ") + (error ? error->message : "?");
                if (error) g_error_free(error);
            }
            out->done = true;
        },
        &outcome);
    // On a timeout the text is returned as it stands, which is empty if the call never finished.
    EXPECT_TRUE(wait_until([&] { return outcome.done; })) << body;
    return outcome.text;
}

struct WebShellTest : ::testing::Test {
    // Held by pointer so the folder is made only after the display check.
    std::unique_ptr<TempDir> root;
    GtkMainThread main_thread;
    std::unique_ptr<WebShell> shell;
    // Counts every request that reaches the image handler, including the ones it then refuses.
    std::atomic<int> image_requests{0};

    void SetUp() override
    {
        // GTK cannot start without a display, so the test is skipped rather than failed.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        root = std::make_unique<TempDir>();
        // Home and the runtime folder both point at the temporary folder and the XDG overrides are
        // cleared, so everything the shell writes lands under root.
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR"}) ::setenv(name, root->path().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CACHE_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

        ShellConfig config;
        config.page_files = embedded_page_files();
        config.bridge_script = embedded_bridge_script();
        config.icons = embedded_icons();
        shell = std::make_unique<WebShell>(config, main_thread);
        // handle's return value tells the shell whether the command was known; false is what gives
        // the page its not-found error.
        shell->set_command_handler([this](std::string command, nlohmann::json args, CommandResponder respond) {
            return handle(command, args, std::move(respond));
        });
        shell->set_image_handler([this](std::string label, std::string path, std::function<void(ImageResponse)> finish) {
            ++image_requests;
            // Answered later from another thread, as the real handler does.
            std::thread([label, path, finish] {
                // Only the main view gets images; any other label is answered 403 with no body.
                if (label != "main") return finish(ImageResponse{403, {}, {}});
                // Only the path 6869 gets the pixel; any other path is answered 200 with an empty
                // body.
                finish(ImageResponse{200, {{"Content-Type", "image/png"}}, path == "6869" ? PIXEL_PNG : ""});
            }).detach();
        });
        shell->create_main_window();
        // The view starts on an empty document; wait for the page itself.
        ASSERT_TRUE(wait_until([&] {
            return !webkit_web_view_is_loading(shell->main_view()) &&
                   run_js(shell->main_view(), "return location.href + ' ' + document.readyState;") ==
                       "\"" + page_url() + " complete\"";
        }, std::chrono::seconds(90)));  // a loaded machine can take long to start the web process
    }

    // Destroys the shell while the GTK loop holder and the temporary folder still exist.
    void TearDown() override { shell.reset(); }

    bool handle(const std::string& command, const nlohmann::json& args, CommandResponder respond)
    {
        if (command == "echo") {
            // Sends the arguments back as the answer.
            respond(nlohmann::ordered_json(args));
        } else if (command == "fail") {
            // An error object reaches the page's rejection unchanged.
            respond(std::unexpected(nlohmann::ordered_json::parse(R"({"code":"bad_slug","message":"No","status":0})")));
        } else if (command == "bad_args") {
            // A plain string error reaches the page as a string, not an object.
            respond(std::unexpected(nlohmann::ordered_json("invalid args `slug` for command `bad_args`: x")));
        } else if (command == "threads") {
            // Three threads emit; one more event from the main thread; the reply comes last.
            std::thread([this, respond] {
                std::vector<std::thread> emitters;
                // Three threads emit 100 events each at the same time, so only each thread's own
                // order is defined.
                for (int t = 0; t < 3; ++t)
                    emitters.emplace_back([this, t] {
                        for (int i = 0; i < 100; ++i)
                            shell->emit("test://n", dump_json(nlohmann::json{{"t", t}, {"i", i}}));
                    });
                for (auto& emitter : emitters) emitter.join();
                // The last event and the reply are posted together to the main thread, so the page
                // must see all 301 events before the reply resolves.
                main_thread.post([this, respond] {
                    shell->emit("test://n", R"({"t":9,"i":0})");
                    respond(nlohmann::ordered_json("done"));
                });
            }).detach();
        } else {
            // An unknown command returns false so the shell answers it itself.
            return false;
        }
        return true;
    }

    std::string js(const std::string& body) { return run_js(shell->main_view(), body); }
};

TEST_F(WebShellTest, MainWindowHasItsConfiguredLookAndLimits)
{
    GtkWindow* window = shell->main_window();
    EXPECT_STREQ(gtk_window_get_title(window), "Tolvane Games");
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 800);
    // Asks for a size below the minimum. After 300 ms of loop turns, the window must still be at
    // least 960 by 600.
    gtk_window_resize(window, 400, 300);
    // With a condition that is never true, wait_until just turns the loop for the given time.
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    gtk_window_get_size(window, &width, &height);
    EXPECT_GE(width, 960);
    EXPECT_GE(height, 600);

    GdkRGBA colour{};
    webkit_web_view_get_background_color(shell->main_view(), &colour);
    // The colour is compared on the 0 to 255 scale, with a small tolerance for float rounding.
    EXPECT_NEAR(colour.red * 255, 10, 0.01);
    EXPECT_NEAR(colour.green * 255, 12, 0.01);
    EXPECT_NEAR(colour.blue * 255, 16, 0.01);
    EXPECT_EQ(colour.alpha, 1.0);
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_TRUE(dark);
    GList* icons = gtk_window_get_default_icon_list();
    EXPECT_EQ(g_list_length(icons), 3u);
    g_list_free(icons);
    EXPECT_EQ(js("return document.title;"), "\"Tolvane Games\"");
    // Only a window under automation writes its console to standard output.
    auto* settings = webkit_web_view_get_settings(shell->main_view());
    EXPECT_FALSE(webkit_settings_get_enable_write_console_messages_to_stdout(settings));
}

TEST_F(WebShellTest, PolicyBlocksInlineScriptEvalAndFetchButKeepsInlineStyles)
{
    // Tries an inline script, eval and a fetch to another origin, then waits 100 ms so the
    // violation events can arrive before they are collected.
    auto result = js(R"(
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push([e.effectiveDirective, e.originalPolicy]));
        const inline = document.createElement('script');
        inline.textContent = 'window.inlineRan = true;';
        document.body.append(inline);
        let evaluated = 'no';
        try { eval('evaluated = "yes"'); } catch (e) { evaluated = 'blocked'; }
        const fetched = await fetch('https://tolvane.games/').then(() => 'loaded', () => 'blocked');
        await new Promise((resolve) => setTimeout(resolve, 100));
        return {
          inline: window.inlineRan === true,
          evaluated,
          fetched,
          style: getComputedStyle(document.querySelector('#v-store .sk-line')).width,
          directives: violations.map((v) => v[0]).sort(),
          policy: violations.length ? violations[0][1] : '',
        };)");
    auto value = nlohmann::json::parse(result, nullptr, false);
    ASSERT_TRUE(value.is_object()) << result;
    EXPECT_EQ(value["inline"], false);
    EXPECT_EQ(value["evaluated"], "blocked");
    EXPECT_EQ(value["fetched"], "blocked");
    // A page style must still give its computed width of 180px.
    EXPECT_EQ(value["style"], "180px");
    // The inline element and eval; the engine may name the first "script-src-elem".
    ASSERT_EQ(value["directives"].size(), 3u) << result;
    // After sorting, connect-src, from the fetch, comes first.
    EXPECT_EQ(value["directives"][0], "connect-src");
    for (int i : {1, 2}) EXPECT_TRUE(value["directives"][i].get<std::string>().starts_with("script-src")) << result;
    std::string policy = value["policy"];
    // The policy text must allow scripts only from the page itself or by nonce, while allowing
    // inline styles.
    EXPECT_NE(policy.find("script-src 'self' 'nonce-"), std::string::npos) << policy;
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << policy;
}

TEST_F(WebShellTest, BridgeCarriesAnswersErrorObjectsAndTexts)
{
    // settle turns each promise into {value} or {error}, so one returned object records every
    // outcome.
    auto result = js(R"(
        const shell = window.__TOLVANE__;
        const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
        return {
          frozen: Object.isFrozen(shell),
          echo: await settle(shell.invoke('echo', { slug: 'moss', n: [1, 2] })),
          noArgs: await settle(shell.invoke('echo')),
          failed: await settle(shell.invoke('fail', {})),
          text: await settle(shell.invoke('bad_args', {})),
          unknown: await settle(shell.invoke('nope', {})),
        };)");
    // The bridge object is frozen, a call without arguments sends an empty object, and an unknown
    // command rejects with the shell's own not-found text.
    EXPECT_EQ(nlohmann::json::parse(result, nullptr, false),
              nlohmann::json::parse(R"({"frozen":true,"echo":{"value":{"slug":"moss","n":[1,2]}},"noArgs":{"value":{}},)"
              R"("failed":{"error":{"code":"bad_slug","message":"No","status":0}},)"
              R"("text":{"error":"invalid args `slug` for command `bad_args`: x"},)"
              R"("unknown":{"error":"Command nope not found"}})"))
        << result;
}

TEST_F(WebShellTest, EventsArriveInPerThreadOrderBeforeALaterReply)
{
    // The listener is attached before the command is invoked, and the count is taken as soon as
    // the reply resolves.
    auto result = js(R"(
        const seen = [];
        const unlisten = await window.__TOLVANE__.listen('test://n', (e) => seen.push(e.payload));
        const reply = await window.__TOLVANE__.invoke('threads', {});
        const countAtReply = seen.length;
        unlisten();
        const ordered = [0, 1, 2].every((t) => {
          const mine = seen.filter((p) => p.t === t).map((p) => p.i);
          return mine.length === 100 && mine.every((i, k) => i === k);
        });
        return { reply, countAtReply, ordered, last: seen[seen.length - 1] };)");
    // 301 is three threads times 100 plus the main thread's one event, and that one is the last
    // seen.
    EXPECT_EQ(nlohmann::json::parse(result, nullptr, false),
              nlohmann::json::parse(R"({"reply":"done","countAtReply":301,"ordered":true,"last":{"i":0,"t":9}})"))
        << result;
}

TEST_F(WebShellTest, MainViewNeverLeavesThePageOrigin)
{
    // A navigation, a new window and a native load are each tried. After 500 ms the view must
    // still be on the page, with its bridge in place.
    js("location.href = 'https://tolvane.games/'; return null;");
    js("window.open('https://tolvane.games/'); return null;");
    webkit_web_view_load_uri(shell->main_view(), "about:blank");
    wait_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(shell->main_view())), page_url());
    EXPECT_EQ(js("return typeof window.__TOLVANE__.invoke;"), "\"function\"");
}

TEST_F(WebShellTest, ImagesServeTheMainViewButPlayWindowsGetNoBridgeAndNoSchemes)
{
    auto loaded = js(R"(
        const img = new Image();
        const done = new Promise((resolve) => { img.onload = () => resolve(img.naturalWidth); img.onerror = () => resolve(-1); });
        img.src = 'timg://localhost/6869';
        return await done;)");
    EXPECT_EQ(loaded, "1");
    EXPECT_EQ(image_requests.load(), 1);

    std::optional<std::optional<std::string>> created;
    bool destroyed = false;
    PlayWindowSpec request{"play-moss", "about:blank", "Moss", 800, 600, 640, 480, 0, 0, 0};
    // The first callback runs when the window is destroyed. The second runs once creation
    // finishes, with an error text or none.
    shell->open_play_window(request, [&] { destroyed = true; }, [&](std::optional<std::string> error) { created = error; });
    ASSERT_TRUE(wait_until([&] { return created.has_value(); }));
    // No error text means the window opened.
    EXPECT_FALSE(created->has_value());
    WebKitWebView* play = shell->play_view("play-moss");
    ASSERT_NE(play, nullptr);
    ASSERT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(play); }));
    auto probe = run_js(play, R"(
        const img = new Image();
        const done = new Promise((resolve) => { img.onload = () => resolve('loaded'); img.onerror = () => resolve('refused'); });
        img.src = 'timg://localhost/6869';
        return { bridge: typeof window.__TOLVANE__, handler: typeof (window.webkit && window.webkit.messageHandlers &&
                 window.webkit.messageHandlers.tolvane), image: await done };)");
    EXPECT_EQ(nlohmann::json::parse(probe, nullptr, false),
              nlohmann::json::parse(R"({"bridge":"undefined","handler":"undefined","image":"refused"})"));
    // Still one: the play view's refused image never reached the handler.
    EXPECT_EQ(image_requests.load(), 1);

    std::optional<std::optional<std::string>> again;
    // A second window under a label that is already open must fail with an error text.
    shell->open_play_window(request, {}, [&](std::optional<std::string> error) { again = error; });
    ASSERT_TRUE(wait_until([&] { return again.has_value(); }));
    EXPECT_TRUE(again->has_value());

    gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(play)));
    // Destroying the window runs the destroy callback straight away, and the shell no longer finds
    // the view.
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(shell->play_view("play-moss"), nullptr);
}

// The open message dialog over the main window, if any.
GtkMessageDialog* open_message_dialog()
{
    // Keeps the last visible message dialog found among all top-level windows.
    GtkMessageDialog* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next)
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_MESSAGE_DIALOG(item->data);
    g_list_free(windows);
    return found;
}

// The labels of the dialog's accept and cancel buttons ("" where it has none).
std::vector<std::string> button_labels(GtkMessageDialog* dialog)
{
    std::vector<std::string> labels;
    // Cancel first, then accept; a missing button gives an empty label.
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
        labels.emplace_back(button ? gtk_button_get_label(GTK_BUTTON(button)) : "");
    }
    return labels;
}

TEST_F(WebShellTest, PageDialogsAreTheLaunchersOwnModalDialogs)
{
    struct Case {
        const char* call;
        const char* heading;
        const char* details;
        std::vector<std::string> buttons;
        int response;
        const char* answer;
    };
    // Each case gives the script call, the expected heading and details, the button labels, the
    // response to give and the JSON answer the page should get back.
    const Case cases[] = {
        {"confirm('Uninstall Moss?\\n\\nThis deletes /games/moss')", "Uninstall Moss?", "This deletes /games/moss",
         {"_Cancel", "_Uninstall"}, GTK_RESPONSE_ACCEPT, "true"},
        {"confirm('Uninstall Moss?\\n\\nThis deletes /games/moss')", "Uninstall Moss?", "This deletes /games/moss",
         {"_Cancel", "_Uninstall"}, GTK_RESPONSE_CANCEL, "false"},
        // A game only taken off the list: its own plain word, not the destructive one.
        {"confirm('Remove Moss from your games?\\n\\nIts files stay on the disk.')", "Remove Moss from your games?",
         "Its files stay on the disk.", {"_Cancel", "_Remove"}, GTK_RESPONSE_ACCEPT, "true"},
        {"confirm('Leave now?')", "Leave now?", "", {"_Cancel", "_OK"}, GTK_RESPONSE_ACCEPT, "true"},
        // Closing the dialog by its window declines.
        {"confirm('Leave now?')", "Leave now?", "", {"_Cancel", "_OK"}, GTK_RESPONSE_DELETE_EVENT, "false"},
        {"alert('Saved')", "Saved", "", {"", "_OK"}, GTK_RESPONSE_ACCEPT, "null"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.call);
        // Nothing waits for this script: the page stays in the dialog until it is answered.
        auto call = std::string("window.__answer = undefined; window.__answer = ") + entry.call + " ?? null;";
        webkit_web_view_call_async_javascript_function(shell->main_view(), call.c_str(), -1, nullptr, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr);
        GtkMessageDialog* dialog = nullptr;
        // The dialog appears while the page script is still blocked inside confirm or alert.
        ASSERT_TRUE(wait_until([&] { return (dialog = open_message_dialog()) != nullptr; }));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Tolvane Games");
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), shell->main_window());
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        gchar* heading = nullptr;
        gchar* details = nullptr;
        g_object_get(dialog, "text", &heading, "secondary-text", &details, nullptr);
        EXPECT_STREQ(heading, entry.heading);
        EXPECT_STREQ(details ? details : "", entry.details);
        g_free(heading);
        g_free(details);
        EXPECT_EQ(button_labels(dialog), entry.buttons);
        // Only a deletion is shown as one.
        GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        // The accept button is marked destructive only when it reads _Uninstall.
        EXPECT_EQ(static_cast<bool>(gtk_style_context_has_class(gtk_widget_get_style_context(accept), "destructive-action")),
                  entry.buttons[1] == "_Uninstall");
        // Answers as a click would; the delete-event case stands for closing the window.
        gtk_dialog_response(GTK_DIALOG(dialog), entry.response);
        std::string answer;
        // window.__answer stays undefined until the dialog returns, so the probe reports waiting
        // until then.
        ASSERT_TRUE(wait_until([&] { return (answer = js("return window.__answer === undefined ? 'waiting' : window.__answer;")) != "\"waiting\""; }));
        EXPECT_EQ(answer, entry.answer);
        // The dialog must be gone once it has been answered.
        EXPECT_EQ(open_message_dialog(), nullptr);
    }
}

TEST_F(WebShellTest, AnUnreachableGameShowsAReadableErrorPage)
{
    std::optional<std::optional<std::string>> created;
    // A port nobody listens on any more: the connection is refused.
    std::string address;
    {
        tolvane::testing::LoopbackServer gone;
        // The query string with & is part of the address the error page must show as text.
        address = gone.url("/play?a=1&b=2");
    }
    // The last three numbers reappear as the error page's background colour, rgb(10, 12, 16).
    PlayWindowSpec request{"play-moss", address, "Moss", 800, 600, 640, 480, 10, 12, 16};
    shell->open_play_window(request, {}, [&](std::optional<std::string> error) { created = error; });
    ASSERT_TRUE(wait_until([&] { return created.has_value(); }));
    WebKitWebView* play = shell->play_view("play-moss");
    ASSERT_NE(play, nullptr);
    std::string probe;
    // The error page shows up only after the failed load, so the probe is rerun until its heading
    // appears.
    ASSERT_TRUE(wait_until([&] {
        probe = run_js(play, R"(
            const style = getComputedStyle(document.body);
            return { title: document.querySelector('h1')?.textContent, text: document.body.innerText,
                     colour: style.color, background: style.backgroundColor };)");
        return probe.find("Can't open this game") != std::string::npos;
    })) << probe;
    auto page = nlohmann::json::parse(probe, nullptr, false);
    // Light text on the window's dark background; the address is shown as text, not markup.
    EXPECT_EQ(page["background"], "rgb(10, 12, 16)");
    EXPECT_EQ(page["colour"], "rgb(232, 236, 243)");
    EXPECT_NE(page["text"].get<std::string>().find(address), std::string::npos) << probe;
    gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(play)));
}


// Runs play_web on a task thread while this thread turns the GTK loop, as in the launcher.
Result<void> play_web_now(const AppHandle& app, std::string slug, std::string title, std::string url)
{
    // The task captures by reference, and the future is waited on before returning, so the
    // references outlive the task.
    auto played = std::async(std::launch::async, [&] { return play_web(app, slug, title, url); });
    // wait_until turns the GTK loop until the task ends, so window work the task hands to the main
    // thread can run.
    EXPECT_TRUE(wait_until([&] { return played.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return played.get();
}

TEST_F(WebShellTest, PlayWebOpensAGameWindowOnceAndClosingItEndsTheSession)
{
    tolvane::testing::LoopbackServer site;
    site.on("GET", "/game", [](const auto&) {
        // No kept-alive connection, so the server stops at once at the end.
        return tolvane::testing::LoopbackReply{
            200, "<!doctype html><title>inner</title><p>game</p>", "text/html", {{"Connection", "close"}}};
    });
    tolvane::testing::TestApp test(root->path() / "app");
    // Giving the TestApp this shell as its windows lets play_web open real play windows.
    test.app.windows = shell.get();

    // A timg address, a file, a script and text with no scheme are all refused as bad_url.
    for (const char* url : {"timg://localhost/6869", "file:///etc/passwd", "javascript:alert(1)", "example.com/game"}) {
        auto refused = play_web_now(test.app, "star-ferry", "Star Ferry", url);
        ASSERT_FALSE(refused.has_value()) << url;
        EXPECT_EQ(refused.error().code, "bad_url") << url;
    }
    // A slug with a capital is refused with bad_slug and opens no window.
    EXPECT_EQ(play_web_now(test.app, "Star", "Star Ferry", site.url("/game")).error().code, "bad_slug");
    // Play windows are labelled play- followed by the slug.
    EXPECT_EQ(shell->play_view("play-star-ferry"), nullptr);

    // The scheme's capitals are the parser's business.
    auto url = site.url("/game");
    // Rewrites the leading http as HTTP, which must still be accepted.
    url.replace(0, 4, "HTTP");
    ASSERT_TRUE(play_web_now(test.app, "star-ferry", "Star Ferry", url).has_value());
    WebKitWebView* play = shell->play_view("play-star-ferry");
    ASSERT_NE(play, nullptr);
    GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(play)));
    // The window title is the game's title followed by the launcher's name.
    EXPECT_STREQ(gtk_window_get_title(window), "Star Ferry - Tolvane Games");
    EXPECT_TRUE(is_running(test.state(), "star-ferry"));
    ASSERT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(play); }));
    auto probe = run_js(play, R"(
        return { text: document.body.textContent, bridge: typeof window.__TOLVANE__,
                 handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvane) };)");
    EXPECT_EQ(nlohmann::json::parse(probe, nullptr, false),
              nlohmann::json::parse(R"({"text":"game","bridge":"undefined","handler":"undefined"})"));

    // A second call brings the first window forward: no new session, no event.
    gtk_window_iconify(window);
    // Advances the test clock by 95.7 s; the end event later reports 95 whole seconds.
    test.clock.advance(std::chrono::milliseconds(95'700));
    // The title and address differ, yet the existing window and its title are kept.
    ASSERT_TRUE(play_web_now(test.app, "star-ferry", "Other", site.url("/other")).has_value());
    EXPECT_EQ(shell->play_view("play-star-ferry"), play);
    EXPECT_STREQ(gtk_window_get_title(window), "Star Ferry - Tolvane Games");
    // Still one running event, so the second call started no session.
    ASSERT_EQ(test.events.events_named("game://running").size(), 1u);
    EXPECT_EQ(test.events.events_named("game://running")[0].payload_text, R"({"running":true,"slug":"star-ferry"})");

    // Closing the window ends the session with a running-false event and a library change.
    gtk_window_close(window);
    ASSERT_TRUE(wait_until([&] { return test.events.events_named("game://running").size() >= 2; }));
    EXPECT_EQ(test.events.events_named("game://running")[1].payload_text,
              R"({"running":false,"seconds":95,"slug":"star-ferry"})");
    EXPECT_FALSE(is_running(test.state(), "star-ferry"));
    ASSERT_TRUE(test.events.wait_for("library://changed"));
}

TEST_F(WebShellTest, APlayWindowClosedAtOnceStillEndsItsSession)
{
    tolvane::testing::TestApp test(root->path() / "app");
    test.app.windows = shell.get();
    ASSERT_TRUE(play_web_now(test.app, "moss", "Moss", "http://127.0.0.1:9/").has_value());
    // The window is destroyed straight after play_web returns. The end event must still come, with
    // 0 seconds, since the test clock never moved.
    gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(shell->play_view("play-moss"))));
    ASSERT_TRUE(test.events.wait_for("game://running", 2));
    EXPECT_EQ(test.events.events_named("game://running")[1].payload_text, R"({"running":false,"seconds":0,"slug":"moss"})");
    EXPECT_FALSE(is_running(test.state(), "moss"));
}

}  // namespace
}  // namespace tolvane::gtk
