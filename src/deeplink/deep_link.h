#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app_handle.h"

namespace tolvane {

class DeepLinkService;

// The event the deep-link service sends when a later launch carried a link.
inline constexpr std::string_view DEEP_LINK_NEW_URL_EVENT = "deep-link://new-url";

// {"action": name, "slug": slug}
nlohmann::json slug_action(std::string_view action, std::string_view slug);

// The deep-link action of a "tolvane" link, or nothing.
std::optional<nlohmann::json> parse_deep_link(std::string_view link);

// Window "main" leaves the minimised state, shows itself and takes the focus.
void focus_main_window(const AppHandle& app);

// Focuses the window, then sends the actions as "deeplink" events when the page is ready,
// else queues them for bootstrap. Main thread only.
void deliver_deep_links(const AppHandle& app, const std::vector<nlohmann::json>& actions);

// The links the launch carried. Main thread only.
void handle_launch_deep_links(const AppHandle& app, const std::vector<std::string>& urls);

// One "deep-link://new-url" event: its payload, a JSON array of URL texts. Main thread only.
void on_deep_link_event(const AppHandle& app, std::string_view payload);

// A later launch's command line, handed over by the single-instance service. Main thread only.
void on_second_instance(const AppHandle& app, DeepLinkService* deep_links, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace tolvane
