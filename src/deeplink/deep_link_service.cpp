/*
 * Keeps the current deep links, the listeners of new-url events and the list of schemes, with
 * mutex_ guarding current_ and listeners_. The constructor collects the scheme links on the launch
 * line. handle_cli_args replaces them with a later launch's single link and calls every listener.
 * Registration is delegated to the registrar when there is one.
 */
#include "deeplink/deep_link_service.h"

#include "deeplink/deep_link.h"
#include "deeplink/url.h"
#include "shell/services.h"
#include "state/json_text.h"

namespace tolvane {

DeepLinkService::DeepLinkService(std::vector<std::string> launch_args, SchemeRegistrar* registrar,
                                 std::vector<std::string> schemes)
    : registrar_(registrar), schemes_(std::move(schemes))
{
    // Index 0 is the program path, so the scan starts at 1. Every scheme link on the launch line
    // is kept, in order.
    for (std::size_t i = 1; i < launch_args.size(); ++i)
        if (is_scheme_link(launch_args[i])) current_.push_back(launch_args[i]);
}

bool DeepLinkService::is_scheme_link(std::string_view text) const
{
    auto url = parse_url(text);
    if (!url) return false;
    for (const auto& scheme : schemes_)
        if (url->scheme == scheme) return true;
    return false;
}

std::optional<std::vector<std::string>> DeepLinkService::current_urls() const
{
    std::lock_guard lock(mutex_);
    // An empty list is reported as nothing; otherwise a copy is returned, so callers never hold a
    // reference into guarded state.
    if (current_.empty()) return std::nullopt;
    return current_;
}

void DeepLinkService::listen(std::function<void(std::string_view payload)> listener)
{
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void DeepLinkService::handle_cli_args(const std::vector<std::string>& args)
{
    if (args.size() != 2 || !is_scheme_link(args[1])) return;
    std::vector<std::function<void(std::string_view)>> listeners;
    {
        std::lock_guard lock(mutex_);
        current_ = {args[1]};
        // Listeners are copied under the lock and called after it is released, so a listener that
        // calls listen or current_urls does not block on mutex_.
        listeners = listeners_;
    }
    auto payload = dump_json(nlohmann::json::array({args[1]}));
    for (const auto& listener : listeners) listener(payload);
}

bool DeepLinkService::is_registered(std::string_view scheme) const
{
    // With a null registrar, both this call and register_all answer false.
    return registrar_ && registrar_->is_registered(scheme);
}

bool DeepLinkService::register_all() const
{
    return registrar_ && registrar_->register_schemes(schemes_).has_value();
}

}  // namespace tolvane
