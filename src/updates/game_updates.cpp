/*
 * Keeps the list of offered game updates and starts them. A background loop waits, then repeatedly
 * calls check_updates and flushes queued play time. check_updates sends the installed slugs and
 * versions to the store and rebuilds available_updates from the answer. It drops offers for games
 * not in the registry or for the build already installed, then emits the whole list to the page.
 * With automatic updates on, it hands every stored slug to start_game_update, which queues a
 * download, reports one already pending, or records the game in deferred_updates while it runs.
 * Where both locks are held, installed_mutex is taken before available_updates_mutex.
 */
#include "updates/game_updates.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "api/api_request.h"
#include "installer/download_queue.h"
#include "launch/pending_playtime.h"
#include "launch/running_game_records.h"
#include "state/app_state.h"
#include "state/build_choice.h"
#include "state/json_text.h"
#include "state/platform_profile.h"

namespace tolvane {

namespace {

using nlohmann::json;

// Whether the offer names the build or the version that is installed already.
bool offers_installed_build(const json& update, const InstallRecord& record)
{
    // An offer counts as installed when its build id equals the record's build_id, or else when
    // the version it names equals the record's version. A matching id is enough even when the
    // version texts differ.
    const json* build = json_member(update, "build");
    if (build && build->is_object()) {
        const json* id = json_member(*build, "id");
        if (id) {
            auto build_id = json_as_i64(*id);
            if (build_id && *build_id == record.build_id) return true;
        }
    }
    // Without a build member, offered stays empty and matches only a record whose version is
    // empty.
    std::string offered;
    if (build) {
        auto to = json_string_member(update, "to");
        offered = version_or(*build, to.value_or(""));
    }
    return offered == record.version;
}

}  // namespace

// Never returns. The check's result is dropped, so a failed request just waits for the next pass,
// and play time is flushed on every pass either way. The first pass runs after 4 seconds, then one
// every 30 minutes.
void game_update_loop(const AppHandle& app)
{
    app.clock->sleep_for(FIRST_UPDATE_CHECK_DELAY);
    for (;;) {
        (void)check_updates(app);
        flush_pending_playtime(app);
        app.clock->sleep_for(UPDATE_CHECK_INTERVAL);
    }
}

// Uses each record's own slug field, not the map key. Records without a version are left out, so
// the store is never asked about them.
json installed_versions(const std::map<std::string, InstallRecord>& registry)
{
    json list = json::array();
    for (const auto& [slug, record] : registry)
        if (!record.version.empty()) list.push_back({{"slug", record.slug}, {"version", record.version}});
    return list;
}

Result<json> check_updates(const AppHandle& app)
{
    AppState& state = *app.state;
    json installed;
    {
        std::shared_lock lock(state.installed_mutex);
        installed = installed_versions(state.installed);
    }
    // With nothing to ask about, no request is made, and the page still gets an empty list.
    if (installed.empty()) {
        {
            std::lock_guard lock(state.available_updates_mutex);
            state.available_updates.clear();
        }
        emit_available_updates(app);
        return json::array();
    }

    json body = {{"arch", platform_profile::BUILD_ARCH},
                 {"installed", std::move(installed)},
                 {"platform", platform_profile::BUILD_PLATFORM}};
    auto answer = api_request(app, "POST", "/updates/check", body);
    // A failed request returns before available_updates is touched, so the previous offers stay
    // listed.
    if (!answer) return std::unexpected(std::move(answer.error()));

    json updates = json::array();
    // A missing or non-array "updates" counts as no offers and clears every stored one below.
    if (const json* listed = json_member(*answer, "updates"); listed && listed->is_array()) updates = *listed;

    {
        // Holding the registry read lock while rebuilding keeps records from changing between the
        // lookup and the build comparison.
        std::shared_lock installed_lock(state.installed_mutex);
        std::lock_guard updates_lock(state.available_updates_mutex);
        state.available_updates.clear();
        for (const auto& update : updates) {
            auto slug = json_string_member(update, "slug");
            if (!slug) continue;
            auto record = state.installed.find(*slug);
            if (record == state.installed.end()) continue;
            if (offers_installed_build(update, record->second)) continue;
            // If the store lists a slug twice, the later offer replaces the earlier one.
            state.available_updates.insert_or_assign(*slug, update);
        }
    }
    emit_available_updates(app);

    bool automatic = false;
    {
        std::shared_lock lock(state.settings_mutex);
        automatic = state.settings.auto_update_games;
    }
    if (automatic) {
        // Slugs are copied and the lock released first, because start_game_update locks
        // available_updates_mutex itself.
        std::vector<std::string> slugs;
        {
            std::lock_guard lock(state.available_updates_mutex);
            for (const auto& [slug, update] : state.available_updates) slugs.push_back(slug);
        }
        // Outcomes are ignored; deferred or failed updates stay in available_updates.
        for (const auto& slug : slugs) (void)start_game_update(app, slug);
    }
    // The store's list as received, including offers filtered out above.
    return updates;
}

void emit_available_updates(const AppHandle& app)
{
    json list = json::array();
    {
        std::lock_guard lock(app.state->available_updates_mutex);
        for (const auto& [slug, update] : app.state->available_updates) list.push_back(update);
    }
    emit_to_main(app, "updates://available", list);
}

}  // namespace tolvane

namespace tolvane {

// Works on a copy of the stored offer, so its lock is not held while the running state is checked
// or the download queued. The offer stays in available_updates after queueing.
Result<GameUpdateStart> start_game_update(const AppHandle& app, std::string_view slug)
{
    AppState& state = *app.state;
    std::string game(slug);
    json update;
    {
        std::lock_guard lock(state.available_updates_mutex);
        auto found = state.available_updates.find(game);
        if (found == state.available_updates.end()) return fail("no_update", "No update available");
        update = found->second;
    }
    // The running check comes before the pending check, so a running game is reported Deferred
    // even if a download is pending. The slug is recorded in deferred_updates and nothing is
    // queued.
    if (is_game_running(app, game)) {
        std::lock_guard lock(state.deferred_updates_mutex);
        state.deferred_updates.insert(game);
        return GameUpdateStart::Deferred;
    }
    if (is_download_pending(state, game)) return GameUpdateStart::AlreadyPending;

    const json* offered = json_member(update, "build");
    // A missing build becomes JSON null, and version_or is given the offer's "to" text as its
    // fallback.
    json build = offered ? *offered : json(nullptr);
    std::string version = version_or(build, json_string_member(update, "to").value_or(""));
    // The download shows the registry title, or the slug when the game is no longer in the
    // registry.
    std::string title = game;
    {
        std::shared_lock lock(state.installed_mutex);
        if (auto record = state.installed.find(game); record != state.installed.end()) title = record->second.title;
    }
    auto queued = enqueue_download(app, game, title, version, std::move(build));
    if (!queued) return std::unexpected(std::move(queued.error()));
    return GameUpdateStart::Queued;
}

}  // namespace tolvane
