/*
 * Builds the page's first snapshot. It copies installed and running games, queued deep links,
 * settings, downloads and updates out of the shared state, each under its own lock, then adds the
 * cached home and library answers. Those answers can come from a future that
 * preload_snapshot_answers fills on the blocking pool at start-up. Only the first snapshot takes
 * that future; later ones read the files. File stamps taken around each read decide whether
 * preloaded text still matches its file.
 */
#include "commands/bootstrap.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "cache/response_cache.h"
#include "installer/game_locations.h"
#include "installer/installed_record.h"
#include "state/app_state.h"
#include "state/json_text.h"
#include "state/text.h"
#include "state/platform_profile.h"
#include "state/settings_store.h"

namespace tolvane {

namespace {

nlohmann::json record_json(const InstallRecord& record)
{
    return nlohmann::json{{"slug", record.slug},       {"title", record.title},   {"version", record.version},
                          {"build_id", record.build_id}, {"platform", record.platform}, {"arch", record.arch},
                          {"kind", record.kind},       {"exec", record.exec},     {"installed_at", record.installed_at},
                          {"size", record.size},       {"dir", record.dir}};
}

// A download with no error gives JSON null for "error", not an empty string.
nlohmann::json progress_json(const DownloadProgress& entry)
{
    return nlohmann::json{{"slug", entry.slug},
                          {"title", entry.title},
                          {"version", entry.version},
                          {"phase", entry.phase},
                          {"downloaded", entry.downloaded},
                          {"total", entry.total},
                          {"bps", entry.bps},
                          {"error", entry.error ? nlohmann::json(*entry.error) : nlohmann::json(nullptr)},
                          {"update", entry.update}};
}

constexpr std::string_view SNAPSHOT_KEYS[] = {"home", "library"};

// The answers read ahead at start-up, taken by the first snapshot only.
std::map<std::string, PreloadedAnswer> take_preloaded_answers(AppState& state)
{
    std::optional<std::future<std::map<std::string, PreloadedAnswer>>> pending;
    {
        std::lock_guard lock(state.preloaded_answers_mutex);
        // Swapping leaves the state's slot empty, so only the first caller gets the future. get()
        // runs after the lock is released, so waiting for the pool task does not hold the mutex.
        pending.swap(state.preloaded_answers);
    }
    if (!pending) return {};
    return pending->get();
}

// A cached store answer's JSON text by its key, or "null": the preloaded text while the file
// is still the one it was read from, else the file read now.
std::string cached_answer_text(const AppState& state, std::map<std::string, PreloadedAnswer>& preloaded,
                               std::string_view key)
{
    auto path = cache_path(state, key);
    auto found = preloaded.find(std::string(key));
    // Two missing files also compare equal, so a file absent at start-up and still absent now
    // gives "null" without another read. The text is moved out, so each entry serves one lookup.
    if (found != preloaded.end() && found->second.stamp == file_stamp(path))
        return found->second.text ? std::move(*found->second.text) : std::string("null");
    auto value = read_json_file(path, MAX_STORE_ANSWER_BYTES);
    return value ? dump_json(*value) : std::string("null");
}

bool signed_in(const AppState& state)
{
    std::shared_lock lock(state.auth_mutex);
    return state.auth.has_value();
}

}  // namespace

std::string site_base_of(std::string_view api_base)
{
    constexpr std::string_view SUFFIX = "/api/v1";
    // Example: "base/api/v1" becomes "base"; a base without that ending is returned as it is, and
    // at most one suffix is removed.
    if (api_base.ends_with(SUFFIX)) api_base.remove_suffix(SUFFIX.size());
    return std::string(api_base);
}

std::string bootstrap_text(const AppHandle& app)
{
    AppState& state = *app.state;
    state.ui_ready.exchange(true);

    // Installed and running games and deep links are copied out under their own locks, so the JSON
    // below is built without those locks held.
    std::vector<InstallRecord> installed;
    {
        std::shared_lock lock(state.installed_mutex);
        for (const auto& [slug, record] : state.installed) installed.push_back(record);
    }
    std::vector<std::string> running;
    {
        std::lock_guard lock(state.running_games_mutex);
        for (const auto& [slug, started] : state.running_games) running.push_back(slug);
    }
    std::vector<nlohmann::json> deeplinks;
    {
        std::lock_guard lock(state.pending_deeplinks_mutex);
        // The queue is emptied as it is read, so each deep link reaches only one snapshot.
        deeplinks = std::exchange(state.pending_deeplinks, {});
    }

    nlohmann::json info = nlohmann::json::object();
    info["version"] = platform_profile::APP_VERSION;
    info["platform"] = platform_profile::BUILD_PLATFORM;
    info["arch"] = platform_profile::BUILD_ARCH;
    info["fixtures"] = state.fixtures_dir.has_value();
    info["api_base"] = effective_api_base(state);
    info["api_env"] = state.api_env.has_value();
    info["site_base"] = site_base_of(effective_api_base(state));
    info["img_base"] = platform_profile::IMAGE_BASE;
    Settings settings;
    {
        std::shared_lock lock(state.settings_mutex);
        settings = state.settings;
    }
    info["settings"] = settings_to_json(settings);
    info["install_root"] = install_root(state).string();
    info["default_install_dir"] = state.default_install_dir.string();
    info["user"] = stored_user(state);

    info["installed"] = nlohmann::json::array();
    // Games whose files an update cut short left a mix of two builds: the page offers Repair.
    info["needs_repair"] = nlohmann::json::array();
    for (const auto& record : installed) {
        info["installed"].push_back(record_json(record));
        if (needs_repair(record)) info["needs_repair"].push_back(record.slug);
    }
    // Games whose disk is unplugged stay listed as they were; the page tells the user where they are:
    // the game folder, and "part", what of it is away (the folder itself, or where a link of it leads).
    info["disk_not_connected"] = nlohmann::json::array();
    for (const auto& away : games_on_disks_not_connected(state))
        info["disk_not_connected"].push_back({{"slug", away.game.slug},
                                              {"title", away.game.title},
                                              {"dir", to_valid_utf8(away.game.folder.string())},
                                              {"part", to_valid_utf8(away.part.string())}});
    info["downloads"] = nlohmann::json::array();
    {
        std::lock_guard lock(state.downloads_mutex);
        for (const auto& entry : state.downloads.entries) info["downloads"].push_back(progress_json(entry));
    }
    info["updates"] = nlohmann::json::array();
    {
        std::lock_guard lock(state.available_updates_mutex);
        for (const auto& [slug, update] : state.available_updates) info["updates"].push_back(update);
    }
    info["running"] = running;
    info["deeplinks"] = nlohmann::json::array();
    for (auto& action : deeplinks) info["deeplinks"].push_back(std::move(action));

    auto preloaded = take_preloaded_answers(state);
    // The library answer is sent only while signed in. Otherwise "null" goes out even when a
    // cached file exists, and its preloaded text stays unused.
    std::string cache_text = "{\"home\":" + cached_answer_text(state, preloaded, "home") + ",\"library\":" +
                             (signed_in(state) ? cached_answer_text(state, preloaded, "library") : "null") + "}";

    // The object's members in key order, as the JSON library writes them, with the cached
    // answers' text put in as it stands instead of copied into the value.
    info["cache"] = nullptr;
    std::string text = "{";
    // items() on an nlohmann object walks the keys in sorted order, as dump_json writes them. The
    // null "cache" placeholder gives that key its sorted place, and its value is swapped for
    // cache_text.
    for (const auto& [key, value] : info.items()) {
        // While only the opening brace has been written there is no member yet, so a comma
        // precedes every member but the first.
        if (text.size() > 1) text += ',';
        text += dump_json(nlohmann::json(key));
        text += ':';
        text += key == "cache" ? cache_text : dump_json(value);
    }
    text += '}';
    return text;
}

void preload_snapshot_answers(const AppHandle& app)
{
    // The promise is shared so the pool task keeps it alive after this returns. The future is
    // stored before the task is spawned, so any snapshot taken afterwards waits for it instead of
    // reading the files.
    auto promise = std::make_shared<std::promise<std::map<std::string, PreloadedAnswer>>>();
    {
        std::lock_guard lock(app.state->preloaded_answers_mutex);
        app.state->preloaded_answers = promise->get_future();
    }
    app.runtime->spawn_blocking([state = app.state, promise] {
        std::map<std::string, PreloadedAnswer> answers;
        for (auto key : SNAPSHOT_KEYS) {
            auto path = cache_path(*state, key);
            // Example: a size of 10 before the read and 12 after means the file changed mid-read.
            // The key is then left out, so cached_answer_text finds no entry and reads the file
            // itself.
            auto before = file_stamp(path);
            auto value = read_json_file(path, MAX_STORE_ANSWER_BYTES);
            // A file replaced while it was read is read again by the snapshot itself.
            if (before != file_stamp(path)) continue;
            // An unreadable file still gets an entry with no text, so the snapshot sends "null"
            // for it while the stamp holds.
            answers[std::string(key)] =
                PreloadedAnswer{before, value ? std::optional<std::string>(dump_json(*value)) : std::nullopt};
        }
        promise->set_value(std::move(answers));
    });
}

CommandResult bootstrap_command(const AppHandle& app, const nlohmann::json&)
{
    return written_json(bootstrap_text(app));
}

}  // namespace tolvane
