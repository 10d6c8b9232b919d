#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

struct SchemeRegistrar;

// The shell's deep-link service: the links of the launch, the hand-over of a later launch's
// command line as "deep-link://new-url" events, and the scheme's registration.
class DeepLinkService {
public:
    // `launch_args`: the launch's command line, program path first.
    DeepLinkService(std::vector<std::string> launch_args, SchemeRegistrar* registrar,
                    std::vector<std::string> schemes = {"tolvane"});

    // The current links: those of the launch, until a later launch brings one. Nothing when there is none.
    std::optional<std::vector<std::string>> current_urls() const;

    // Listeners of "deep-link://new-url"; they run on the sending thread, before the send returns.
    void listen(std::function<void(std::string_view payload)> listener);

    // A later launch's command line: exactly one argument besides the program path that is a link
    // of a registered scheme becomes the current link and is sent as ["link"]; anything else sends nothing.
    void handle_cli_args(const std::vector<std::string>& args);

    // Registration check and repair through the registrar; false and an error without one.
    bool is_registered(std::string_view scheme) const;
    bool register_all() const;

    const std::vector<std::string>& schemes() const { return schemes_; }

private:
    bool is_scheme_link(std::string_view text) const;

    SchemeRegistrar* registrar_;
    std::vector<std::string> schemes_;
    mutable std::mutex mutex_;
    std::vector<std::string> current_;
    std::vector<std::function<void(std::string_view)>> listeners_;
};

}  // namespace tolvane
