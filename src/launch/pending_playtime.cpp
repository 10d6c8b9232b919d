/*
 * Keeps a JSON file of game slugs and the play seconds not yet reported for them. Sessions add to
 * it under pending_playtime_mutex. A flush copies the file, posts each entry without holding that
 * lock, then takes what was reported out of the file as it stands by then. playtime_flush_mutex
 * lets only one flush run at a time, and reading is all or nothing: one bad entry makes the whole
 * file read as absent.
 */
#include "launch/pending_playtime.h"

#include <limits>
#include <mutex>

#include "api/api_request.h"
#include "state/app_state.h"
#include "state/file_io.h"
#include "state/json_text.h"
#include "state/text.h"

namespace tolvane {

namespace {

// Writes the queue, or deletes the file when nothing is left; failures are dropped, the
// entries are then simply reported or kept once more at the next flush.
void save_queue(const std::filesystem::path& path, const PendingPlaytime& queue)
{
    // No file is left behind for an empty queue; a later read then returns nothing, which a flush
    // treats the same as empty.
    if (queue.empty()) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return;
    }
    (void)write_atomic(path, pending_playtime_json(queue));
}

}  // namespace

std::filesystem::path pending_playtime_path(const AppState& state)
{
    return state.local_dir / "pending-playtime.json";
}

std::optional<PendingPlaytime> read_pending_playtime(const std::filesystem::path& path)
{
    // A missing or unreadable file also ends here with nothing.
    auto bytes = read_file_bytes(path);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    auto document = parse_json_document(*bytes);
    if (!document || !document->value.is_object()) return std::nullopt;

    PendingPlaytime queue;
    // Entries go in through the set, not an add, so a name met twice ends with its later value.
    for (const auto& [slug, value] : document->top_members) {
        // 5.0 and 1e3 are numbers to nlohmann but not whole seconds.
        auto seconds = json_as_u64(value);
        // One bad value rejects the whole file, not only that entry.
        if (!seconds) return std::nullopt;
        pending_playtime_set(queue, slug, *seconds);
    }
    return queue;
}

void pending_playtime_set(PendingPlaytime& queue, std::string_view slug, std::uint64_t seconds)
{
    queue.insert_or_assign(std::string(slug), seconds);
}

std::string pending_playtime_json(const PendingPlaytime& queue)
{
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [slug, seconds] : queue) object[slug] = seconds;
    return dump_json(object);
}

Result<void> add_pending_playtime(AppState& state, std::string_view slug, std::uint64_t seconds)
{
    auto path = pending_playtime_path(state);
    std::lock_guard lock(state.pending_playtime_mutex);
    auto queue = read_pending_playtime(path).value_or(PendingPlaytime{});
    // A new slug starts at 0; an existing count is kept to add to.
    auto [entry, inserted] = queue.try_emplace(std::string(slug), 0);
    // Saturates instead of wrapping: a count of max-10 plus 25 stays at max rather than becoming
    // 14.
    entry->second = seconds > std::numeric_limits<std::uint64_t>::max() - entry->second
                        ? std::numeric_limits<std::uint64_t>::max()
                        : entry->second + seconds;
    // Unlike save_queue, a failed write is handed back to the caller.
    return write_atomic(path, pending_playtime_json(queue));
}

void flush_pending_playtime(const AppHandle& app)
{
    AppState& state = *app.state;
    // Held across the requests, so a second flush cannot post the same entries again before the
    // first takes them out.
    std::lock_guard flush_lock(state.playtime_flush_mutex);
    // When signed out, nothing is posted and the file is left as it is.
    if (!stored_token(state)) return;

    auto path = pending_playtime_path(state);
    std::optional<PendingPlaytime> snapshot;
    {
        std::lock_guard lock(state.pending_playtime_mutex);
        snapshot = read_pending_playtime(path);
    }
    if (!snapshot || snapshot->empty()) return;

    PendingPlaytime reported;
    for (const auto& [slug, seconds] : *snapshot) {
        // A name that is no slug could steer the request elsewhere; it stays queued.
        if (!is_valid_slug(slug)) continue;
        auto answer = api_request(app, "POST", "/library/" + slug + "/played", nlohmann::json{{"seconds", seconds}});
        // A failed request leaves its entry out of reported, so it stays queued for the next
        // flush.
        if (answer) reported.emplace(slug, seconds);
    }

    {
        std::lock_guard lock(state.pending_playtime_mutex);
        // Sessions that ended during the requests added to the file; keep what they added.
        auto current = read_pending_playtime(path).value_or(*snapshot);
        for (const auto& [slug, seconds] : reported) {
            auto entry = current.find(slug);
            if (entry == current.end()) continue;
            // For example, 100 reported while a session added 30 leaves 130-100 = 30 queued; a
            // count at or below the reported seconds is dropped.
            if (entry->second <= seconds) {
                current.erase(entry);
            } else {
                entry->second -= seconds;
            }
        }
        save_queue(path, current);
    }
    // Sent even when no request succeeded.
    emit_to_main(app, "library://changed", nlohmann::json(nullptr));
}

}  // namespace tolvane
