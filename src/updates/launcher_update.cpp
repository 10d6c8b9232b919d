/*
 * Checks once for a newer launcher release. The endpoint is the effective API base plus a
 * placeholder path, first checked as an absolute URL by libcurl's URL parser. It then goes to an
 * updater built with this build's version, a 30-second timeout and the shared HTTP client. A found
 * release is kept in pending_launcher_update under its mutex until take_pending_launcher_update
 * removes it. launcher_update_task runs the check 3 seconds after start and emits the release info
 * to the page.
 */
#include "updates/launcher_update.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "state/app_state.h"
#include "state/platform_profile.h"
#include "updates/updater.h"

namespace tolvane {

namespace {

// The placeholders stay in the text handed to the updater and to the URL check.
constexpr std::string_view ENDPOINT_PATH = "/launcher/update/{{target}}/{{arch}}/{{current_version}}";
constexpr std::chrono::seconds CHECK_TIMEOUT{30};
constexpr std::chrono::seconds START_DELAY{3};

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The address parser's reason when the text is not an absolute URL.
std::optional<std::string> address_error(const std::string& text)
{
    // curl_url returns null when it cannot allocate; the unique_ptr frees the handle on every
    // return path.
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return "out of memory";
    CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
    if (code != CURLUE_OK) return curl_url_strerror(code);
    return std::nullopt;
}

}  // namespace

nlohmann::json launcher_update_info(const LauncherUpdate& update)
{
    nlohmann::json info = nlohmann::json::object();
    info["version"] = update.version;
    info["current"] = update.current;
    info["notes"] = update.notes;
    // An absent date is sent as JSON null rather than left out, so the info always has all four
    // keys.
    info["date"] = update.date ? nlohmann::json(*update.date) : nlohmann::json(nullptr);
    return info;
}

Result<std::optional<nlohmann::json>> check_launcher_update(const AppHandle& app)
{
    AppState& state = *app.state;
    if (state.fixtures_dir) return std::nullopt;

    std::string endpoint = effective_api_base(state) + std::string(ENDPOINT_PATH);
    if (auto error = address_error(endpoint)) return fail("updater", *error);

    auto updater = build_updater(UpdaterConfig{.endpoint = endpoint,
                                               .current_version = std::string(platform_profile::APP_VERSION),
                                               .timeout = CHECK_TIMEOUT,
                                               .http = state.http});
    if (!updater) return fail("updater", updater.error());
    auto release = updater->check();
    if (!release) return fail("updater", "Couldn't check for launcher updates: " + release.error());
    // No newer release leaves the slot as it was, so an earlier kept release remains.
    if (!*release) return std::nullopt;

    // The info is built before the release is moved into the slot.
    auto info = launcher_update_info(**release);
    {
        std::lock_guard lock(state.pending_launcher_update_mutex);
        state.pending_launcher_update = std::move(**release);
    }
    return info;
}

std::optional<LauncherUpdate> take_pending_launcher_update(AppState& state)
{
    std::lock_guard lock(state.pending_launcher_update_mutex);
    return std::exchange(state.pending_launcher_update, std::nullopt);
}

void launcher_update_task(const AppHandle& app)
{
    app.clock->sleep_for(START_DELAY);
    auto found = check_launcher_update(app);
    if (found && *found) emit_to_main(app, "launcher://update", **found);
}

}  // namespace tolvane
