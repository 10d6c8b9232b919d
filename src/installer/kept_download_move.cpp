#include "installer/kept_download_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "installer/download_folder.h"
#include "installer/download_queue.h"
#include "installer/disk/move_entry.h"
#include "installer/disk/file_identity.h"
#include "state/app_state.h"
#include "state/file_io.h"
#include "state/json_text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Moves one file between the download folders: by rename, or across file systems by a copy whole
// and flushed before it takes the name, the original removed once the copy is whole. A named
// temporary that stands in for an unnamed file goes at the next start's sweep.
bool move_between_folders(DiskFeatures& features, int from_folder, int to_folder, const std::string& name)
{
    return move_entry(features, from_folder, name, to_folder, name,
                      CrossingCopy{[](const std::string&) { return true; }, CopiedSource::Goes, {}});
}

// Moves one partial file and its marker; of two partial files of the name the longer stays.
// Gives the error of a pair that did not move, 0 when it moved or is no pair of a download's.
int move_partial_pair(DiskFeatures& features, int from_folder, int to_folder, const std::string& part)
{
    std::string marker = part + std::string(MARKER_SUFFIX);
    auto source = own_file_info(from_folder, part);
    if (!source || !own_file_info(from_folder, marker)) return 0;
    struct stat present {};
    if (::fstatat(to_folder, part.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(present.st_mode)) return EEXIST;
    auto kept = own_file_info(to_folder, part);
    if (kept && own_file_info(to_folder, marker) && kept->st_size >= source->st_size) {
        (void)::unlinkat(from_folder, marker.c_str(), 0);
        (void)::unlinkat(from_folder, part.c_str(), 0);
        return 0;
    }
    // The shorter one goes with its marker, before the longer one arrives: a partial file never
    // stands beside a marker that is not its own.
    (void)::unlinkat(to_folder, marker.c_str(), 0);
    (void)::unlinkat(to_folder, part.c_str(), 0);
    // The marker follows its partial file: cut short in between, the record of the move has
    // the next start bring the two together.
    if (!move_between_folders(features, from_folder, to_folder, part)) return errno ? errno : EIO;
    if (!move_between_folders(features, from_folder, to_folder, marker)) {
        int error = errno ? errno : EIO;
        // The partial file goes back to its marker, so the pair stays whole where it was.
        (void)move_between_folders(features, to_folder, from_folder, part);
        return error;
    }
    return 0;
}

// Brings the pieces of one download together in `to_folder` after a move of kept downloads was
// cut short: a partial file or marker moved ahead of the other, or a copy a kill left half made.
void settle_partial_pieces(DiskFeatures& features, int from_folder, int to_folder, const std::string& part)
{
    std::string marker = part + std::string(MARKER_SUFFIX);
    bool from_part = own_file_info(from_folder, part).has_value(), from_marker = own_file_info(from_folder, marker).has_value();
    bool to_part = own_file_info(to_folder, part).has_value(), to_marker = own_file_info(to_folder, marker).has_value();
    if (from_part && from_marker) {
        (void)move_partial_pair(features, from_folder, to_folder, part);
    } else if (from_part && to_marker && !to_part) {
        (void)move_between_folders(features, from_folder, to_folder, part);
    } else if (from_part && to_marker && to_part) {
        // A copy cut short: the pair it was made from is whole here.
        (void)::unlinkat(from_folder, part.c_str(), 0);
    } else if (from_marker && to_part) {
        // The original marker is whole; a copy of it here may not be.
        (void)::unlinkat(to_folder, marker.c_str(), 0);
        (void)move_between_folders(features, from_folder, to_folder, marker);
    }
}

constexpr const char* KEPT_DOWNLOAD_MOVE_FILE = "moving-downloads.json";

fs::path kept_download_move_record(const AppState& state)
{
    return state.local_dir / KEPT_DOWNLOAD_MOVE_FILE;
}

// The install folders a record of a move names: where it took downloads from and to, and the
// folders of earlier moves whose originals are not removed yet.
std::vector<std::string> folders_of_move(const nlohmann::json& noted)
{
    std::vector<std::string> roots;
    auto add = [&roots](const std::string& root) {
        if (!root.empty() && std::ranges::find(roots, root) == roots.end()) roots.push_back(root);
    };
    for (const char* end : {"from", "to"})
        if (auto root = json_string_member(noted, end)) add(*root);
    if (const nlohmann::json* earlier = json_member(noted, "earlier"); earlier && earlier->is_array())
        for (const auto& root : *earlier)
            if (root.is_string()) add(root.get<std::string>());
    return roots;
}

int open_download_folder(const fs::path& root)
{
    return ::open((root / PARTIAL_DOWNLOADS_FOLDER).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The partial files with their marker that a move takes from the folder: all, or the one
// `only` names, but never the one the running download writes.
std::vector<std::string> kept_pairs(AppState& state, int from_folder, const fs::path& from_root, const std::string& only)
{
    fs::path running;
    {
        std::lock_guard lock(state.downloads_mutex);
        running = state.downloads.active_part;
    }
    auto names = folder_names(from_folder);
    std::vector<std::string> parts;
    for (const auto& name : names) {
        if (!is_partial_name(name) || !names.contains(name + std::string(MARKER_SUFFIX))) continue;
        if ((only.empty() || name == only) && running != from_root / PARTIAL_DOWNLOADS_FOLDER / name)
            parts.push_back(name);
    }
    return parts;
}

// Moves the pairs; when one cannot move, those moved before it go back, so every download is
// whole in one folder. The error of the pair that did not move, or nothing.
std::optional<std::string> move_pairs(DiskFeatures& features, int from_folder, int to_folder,
                                      const std::vector<std::string>& parts)
{
    for (std::size_t index = 0; index < parts.size(); ++index) {
        if (int error = move_partial_pair(features, from_folder, to_folder, parts[index]); error) {
            for (std::size_t back = 0; back < index; ++back)
                (void)move_partial_pair(features, to_folder, from_folder, parts[back]);
            return std::generic_category().message(error);
        }
    }
    return std::nullopt;
}

void count_partials_moving(AppState& state, int change)
{
    {
        std::lock_guard lock(state.downloads_mutex);
        state.downloads.moving_partials += change;
    }
    if (change < 0) state.download_wakeup.notify();
}

AppError kept_download_error(const std::string& cause)
{
    return AppError{"install_dir",
                    "Can't use that folder: the kept downloads could not be moved there (" + cause +
                        "). They stay in the install folder they were in",
                    0};
}

// Brings the downloads a record names to the install folder in force and drops the record.
// The caller holds the move's turn.
void settle_kept_download_move(AppState& state)
{
    fs::path record = kept_download_move_record(state);
    // A record whose write was cut short never moved anything.
    ::unlink(temporary_path_for(record).c_str());
    auto noted = read_json_file(record);
    if (!noted) return;
    // Toward the install folder in force: a change that was saved is finished, one that was not is undone.
    fs::path target = install_root(state);
    if (!create_folder(target / PARTIAL_DOWNLOADS_FOLDER)) return;
    int to_folder = open_download_folder(target);
    if (to_folder < 0) return;
    for (const auto& root : folders_of_move(*noted)) {
        int from_folder = open_download_folder(root);
        if (from_folder < 0) continue;
        if (!same_file(from_folder, to_folder)) {
            std::set<std::string> parts;
            // Listed once: the listing reads the folder's descriptor to its end.
            std::set<std::string> names = folder_names(from_folder);
            for (const auto& name : names)
                if (auto part = partial_named_by(name); is_partial_name(part)) parts.emplace(part);
            for (const auto& part : parts) settle_partial_pieces(state.disk_features, from_folder, to_folder, part);
            // A copy cut short there left its named temporary: no start sweeps a folder not in force.
            for (const auto& name : names)
                if (is_copy_temporary_name(name)) (void)::unlinkat(from_folder, name.c_str(), 0);
            (void)::rmdir((fs::path(root) / PARTIAL_DOWNLOADS_FOLDER).c_str());
        }
        ::close(from_folder);
    }
    ::close(to_folder);
    (void)::rmdir((target / PARTIAL_DOWNLOADS_FOLDER).c_str());
    std::error_code ignored;
    fs::remove(record, ignored);
}

}  // namespace

Result<void> move_partial_downloads(AppState& state, const fs::path& from_root, const fs::path& given_to_root,
                                    const std::string& only, const std::function<Result<void>()>& commit)
{
    std::unique_lock turn(state.kept_download_move_mutex);
    fs::path to_root = given_to_root.empty() ? install_root(state) : given_to_root;
    // Counted before anything moves, so that no job starts on either folder before its
    // partial file is settled.
    count_partials_moving(state, 1);
    struct Uncount {
        AppState& state;
        ~Uncount() { count_partials_moving(state, -1); }
    } uncount{state};

    int from_folder = from_root == to_root ? -1 : open_download_folder(from_root);
    // Only a folder that is not there (or is no folder of ours) holds nothing to move: one that
    // cannot be read now may hold downloads, which must not stay behind where nothing looks again.
    if (from_root != to_root && from_folder < 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
        return std::unexpected(kept_download_error(std::generic_category().message(errno)));
    std::vector<std::string> parts;
    if (from_folder >= 0) parts = kept_pairs(state, from_folder, from_root, only);
    int to_folder = -1;
    if (!parts.empty()) {
        if (auto made = create_folder(to_root / PARTIAL_DOWNLOADS_FOLDER); !made) {
            ::close(from_folder);
            return std::unexpected(kept_download_error(made.error().message));
        }
        to_folder = open_download_folder(to_root);
        // Two spellings of one folder: nothing to move.
        if (to_folder >= 0 && same_file(from_folder, to_folder)) parts.clear();
    }
    auto close_folders = [&] {
        if (to_folder >= 0) ::close(to_folder);
        if (from_folder >= 0) ::close(from_folder);
    };
    fs::path record = kept_download_move_record(state);
    std::optional<nlohmann::json> kept_record;
    bool earlier_left = false;
    if (!parts.empty()) {
        if (to_folder < 0) {
            int error = errno;
            close_folders();
            return std::unexpected(kept_download_error(std::generic_category().message(error)));
        }
        // Written before the first file moves: a move cut short is finished or undone at the next start.
        nlohmann::json noted{{"from", from_root.string()}, {"to", to_root.string()}};
        // A record kept from an earlier move of this run (an original it could not remove) is
        // merged in, so the next start still removes that original.
        kept_record = read_json_file(record);
        if (kept_record) {
            nlohmann::json earlier = nlohmann::json::array();
            for (const auto& root : folders_of_move(*kept_record))
                if (root != from_root.string() && root != to_root.string()) earlier.push_back(root);
            earlier_left = !earlier.empty();
            if (earlier_left) noted["earlier"] = std::move(earlier);
        }
        if (auto written = write_atomic(record, dump_json(noted)); !written) {
            close_folders();
            return std::unexpected(kept_download_error(written.error().message));
        }
        if (auto failure = move_pairs(state.disk_features, from_folder, to_folder, parts)) {
            close_folders();
            std::error_code ignored;
            if (!kept_record || !write_atomic(record, dump_json(*kept_record))) fs::remove(record, ignored);
            return std::unexpected(kept_download_error(*failure));
        }
    }
    // An original that could not be removed once its copy was whole (an I/O error), in this move
    // or an earlier one, keeps the record: the next start removes it.
    bool originals_left = std::ranges::any_of(parts, [&](const std::string& part) {
        return own_file_info(from_folder, part) || own_file_info(from_folder, part + std::string(MARKER_SUFFIX));
    });
    close_folders();
    if (commit) {
        // Not saved: the downloads go back to the folder still in force, at once, so a job of this
        // run finds them; a cut before that leaves the record, and the next start does it.
        if (auto committed = commit(); !committed) {
            settle_kept_download_move(state);
            return committed;
        }
    }
    if (!parts.empty() && !originals_left && !earlier_left) {
        std::error_code ignored;
        fs::remove(record, ignored);
    }
    // The folder goes once it is empty; anything else in it stays.
    if (from_root != to_root) (void)::rmdir((from_root / PARTIAL_DOWNLOADS_FOLDER).c_str());
    return {};
}

void finish_kept_download_move(AppState& state, const std::function<void()>& sweep)
{
    std::unique_lock turn(state.kept_download_move_mutex);
    settle_kept_download_move(state);
    if (sweep) sweep();
}

}  // namespace tolvane
