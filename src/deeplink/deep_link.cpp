/*
 * Turns "tolvane" links into page actions and delivers them to the main window. Links arrive three
 * ways: as launch arguments, as the JSON payload of a new-url event, or from a second instance's
 * command line, which DeepLinkService turns into that event. parse_deep_link maps each link to a
 * small action object. deliver_deep_links emits the actions at once when the page is ready, or
 * queues them under a mutex for bootstrap to collect.
 */
#include "deeplink/deep_link.h"

#include <mutex>

#include "deeplink/deep_link_service.h"
#include "deeplink/url.h"
#include "state/app_state.h"
#include "state/json_text.h"
#include "state/text.h"

namespace tolvane {

nlohmann::json slug_action(std::string_view action, std::string_view slug)
{
    return nlohmann::json{{"action", std::string(action)}, {"slug", std::string(slug)}};
}

std::optional<nlohmann::json> parse_deep_link(std::string_view link)
{
    auto url = parse_url(trim_white_space(link));
    if (!url || url->scheme != "tolvane") return std::nullopt;

    std::vector<std::string> segments;
    if (url->host && !url->host->empty()) segments.push_back(*url->host);
    for (auto& piece : url->path)
        if (!piece.empty()) segments.push_back(piece);
    if (segments.empty()) return std::nullopt;

    auto action = ascii_lower(segments[0]);
    if (action == "game" || action == "install" || action == "play") {
        if (segments.size() < 2) return std::nullopt;
        auto slug = ascii_lower(segments[1]);
        if (!is_valid_slug(slug)) return std::nullopt;
        return slug_action(action, slug);
    }
    if (action == "store" || action == "library" || action == "settings")
        return nlohmann::json{{"action", action}};
    return std::nullopt;
}

void focus_main_window(const AppHandle& app)
{
    if (app.windows) app.windows->focus_main();
}

void deliver_deep_links(const AppHandle& app, const std::vector<nlohmann::json>& actions)
{
    focus_main_window(app);
    // Until the page reports ready, actions wait in pending_deeplinks instead of being emitted.
    if (app.state->ui_ready.load()) {
        for (const auto& action : actions) emit_to_main(app, "deeplink", action);
        return;
    }
    std::lock_guard lock(app.state->pending_deeplinks_mutex);
    for (const auto& action : actions) app.state->pending_deeplinks.push_back(action);
}

void handle_launch_deep_links(const AppHandle& app, const std::vector<std::string>& urls)
{
    std::vector<nlohmann::json> actions;
    for (const auto& url : urls)
        if (auto action = parse_deep_link(url)) actions.push_back(std::move(*action));
    if (!actions.empty()) deliver_deep_links(app, actions);
}

void on_deep_link_event(const AppHandle& app, std::string_view payload)
{
    auto parsed = parse_json_strict(payload);
    if (!parsed || !parsed->is_array()) return;
    std::vector<std::string> urls;
    for (const auto& element : *parsed) {
        // One non-string or unparsable element drops the whole payload, not only that element.
        if (!element.is_string()) return;
        auto text = element.get<std::string>();
        if (!parse_url(text)) return;
        urls.push_back(std::move(text));
    }
    handle_launch_deep_links(app, urls);
}

void on_second_instance(const AppHandle& app, DeepLinkService* deep_links, const std::vector<std::string>& args,
                        const std::string&)
{
    if (deep_links) deep_links->handle_cli_args(args);
    focus_main_window(app);
}

}  // namespace tolvane
