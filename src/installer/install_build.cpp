#include "installer/install_build.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "installer/archive_extract.h"
#include "installer/choose_exec.h"
#include "installer/disk/disk_steps.h"
#include "installer/disk/durable_copy.h"
#include "installer/disk/move_entry.h"
#include "installer/removal/game_removal.h"
#include "installer/manifest.h"
#include "installer/placement.h"
#include "installer/staging_writer.h"
#include "installer/removal/tree_removal.h"
#include "installer/size_text.h"
#include "installer/work_folder.h"
#include "state/file_io.h"
#include "state/json_text.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

std::int64_t build_id_of(const nlohmann::json& build)
{
    const nlohmann::json* id = json_member(build, "id");
    if (!id) return 0;
    return json_as_i64(*id).value_or(0);
}

std::string text_member_or_empty(const nlohmann::json& build, std::string_view key)
{
    return json_string_member(build, key).value_or("");
}

std::string placed_name_of(const nlohmann::json& build, const std::string& slug)
{
    if (auto filename = json_string_member(build, "filename")) {
        auto cut = filename->find_last_of("/\\");
        std::string last = cut == std::string::npos ? *filename : filename->substr(cut + 1);
        if (!last.empty() && last.front() != '.') return last;
    }
    return slug + ".bin";
}

// Writes one of the game folder's own files into the staging folder, whole before it takes its
// name. The build may hold any name: a file of the same name that the build carried is not part
// of the build and gives way. A named temporary needs no note there: the staging folder is the
// launcher's whatever it holds.
Result<void> write_game_folder_file(DiskFeatures& features, const fs::path& staging, const char* name,
                                    std::string_view bytes)
{
    fs::path target = staging / name;
    ::unlink(target.c_str());
    int folder = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool written = folder >= 0 &&
                   write_file_durably(features, folder, name, bytes, 0644, [](const std::string&) { return true; });
    int cause = errno;
    if (folder >= 0) ::close(folder);
    if (!written) return std::unexpected(io_app_error(target.string() + ": " + std::strerror(cause)));
    return {};
}

// What one installation may take: the root's free space less the margin, in its blocks.
UnpackRoom unpack_room_for(const fs::path& root, const UnpackBound& bound)
{
    UnpackRoom room{bound.maximum_bytes};
    struct statvfs info {};
    if (::statvfs(root.c_str(), &info) == 0) {
        room.free_bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
        room.margin_bytes =
            free_space_margin(static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize, bound.margin_cap);
        std::uint64_t usable = room.free_bytes > room.margin_bytes ? room.free_bytes - room.margin_bytes : 0;
        room.free_space_bound = usable < room.bytes;
        room.bytes = std::min(room.bytes, usable);
        if (info.f_frsize > 0) room.block_bytes = info.f_frsize;
    }
    return room;
}

// The refusal of a game the disk has no room for, with what it needs and what is free. What
// it needs is read from the archive's entries, as far as they can be read.
AppError no_room_error(const fs::path& root, const fs::path& part, bool tar, const UnpackRoom& room)
{
    auto size = archive_unpacked_size(part, tar);
    std::uint64_t needed = room.margin_bytes;
    if (size) needed += size->bytes + size->entries * room.block_bytes;
    // Never reads as fitting: the writer found it did not.
    needed = std::max(needed, room.free_bytes + 1);
    return io_app_error("Not enough free space for this game on " + to_valid_utf8(root.string()) + ": it needs " +
                        size_text(needed) + " and " + size_text(room.free_bytes) +
                        " is free. Free some space or choose an install folder on another disk");
}

Result<void> place_single_file(DiskFeatures& features, const fs::path& part, const fs::path& target)
{
    // Only the download's own file moves in: never a link put in its place.
    struct stat info {};
    if (::lstat(part.c_str(), &info) != 0) return std::unexpected(io_app_error(part.string() + ": " + std::strerror(errno)));
    if (!S_ISREG(info.st_mode)) return std::unexpected(io_app_error(part.string() + ": not the downloaded file"));
    // Onto another file system the download is copied, and stays for the worker to remove; the
    // staging folder is the launcher's, so a named temporary there needs no note.
    if (!move_entry(features, part, target, CrossingCopy{[](const std::string&) { return true; }, CopiedSource::Stays, {}}))
        return std::unexpected(io_app_error(target.string() + ": " + std::strerror(errno)));
    // The mode is part of the placed file: one left without it verifies, yet never starts. A disk
    // without modes runs it all the same. Flushed through the same descriptor.
    int placed = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int error = placed < 0 ? errno : 0;
    if (!error && !set_mode(features, placed, 0755)) error = errno;
    if (!error && ::fsync(placed) != 0) error = errno;
    if (placed >= 0) ::close(placed);
    if (error) return std::unexpected(io_app_error(target.string() + ": " + std::strerror(error)));
    return {};
}

// Flushes one file or folder to the disk, so that the game folder placed next never names
// bytes a crash could lose. Only the installation's own files wait for the disk this way.
Result<void> flush_to_disk(const fs::path& path)
{
    int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return std::unexpected(io_app_error(path.string() + ": " + std::strerror(errno)));
    int error = ::fsync(descriptor) != 0 ? errno : 0;
    ::close(descriptor);
    if (error) return std::unexpected(io_app_error(path.string() + ": " + std::strerror(error)));
    return {};
}

// A single file's digest is the download's, which checked it against the build's "sha256":
// the file is listed without being read again. Nothing when the build names no digest.
KnownDigests verified_download_digest(const nlohmann::json& build, const fs::path& placed,
                                      const std::string& placed_name)
{
    auto digest = json_string_member(build, "sha256");
    if (!digest) return {};
    std::string lower = ascii_lower(*digest);
    if (lower.size() != 64 || lower.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
    struct stat info {};
    if (::lstat(placed.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    auto size = static_cast<std::uint64_t>(info.st_size);
    if (const nlohmann::json* declared = json_member(build, "size"); declared && json_as_u64(*declared) != size)
        return {};
    return KnownDigests{{placed_name, KnownDigest{size, std::move(lower)}}};
}

Result<std::unique_ptr<HeldDigests>> unpack(DiskFeatures& features, const std::string& kind,
                                            const nlohmann::json& build, const fs::path& part,
                            const fs::path& staging, const std::string& placed_name, UnpackRoom room,
                            ArchiveModes& modes)
{
    bool tar = kind == "tar.gz" || kind == "tgz";
    if (!tar && kind != "zip") {
        if (kind == "dmg") return std::unexpected(disk_image_error());
        fs::path placed = staging / placed_name;
        auto done = place_single_file(features, part, placed);
        if (!done) return std::unexpected(done.error());
        auto digests = std::make_unique<HeldDigests>();
        for (const auto& [name, digest] : verified_download_digest(build, placed, placed_name))
            (void)digests->add(name, digest);
        return digests;
    }
    auto writer = StagingWriter::open(features, staging, room);
    if (!writer) return std::unexpected(io_app_error(writer.error().text));
    auto extracted = tar ? extract_tar_gz(part, **writer) : extract_zip(part, **writer);
    if (!extracted && (*writer)->ran_out_of_room())
        return std::unexpected(no_room_error(staging.parent_path().parent_path(), part, tar, room));
    if (!extracted) return std::unexpected(extracted.error());
    if (auto flushed = (*writer)->finish(); !flushed) return std::unexpected(staging_write_error(flushed.error()));
    modes = (*writer)->take_modes();
    return (*writer)->take_digests();
}

// What the staging folder's disk can't hold stops the install before anything is unpacked, the
// download kept: links on a disk without them, names differing only in case on one that takes
// them for one name, and names with a character the disk refuses. The disk is asked, never judged
// by its name. A zip's names are read from its directory at little cost; a tar.gz is read whole
// only where links or case send it to be read anyway, elsewhere a name it refuses is met where it
// is unpacked.
Result<void> refuse_what_the_disk_cannot_hold(DiskFeatures& features, const std::string& kind, const fs::path& part,
                                              const fs::path& staging)
{
    bool tar = kind == "tar.gz" || kind == "tgz";
    if (!tar && kind != "zip") return {};
    int folder = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return std::unexpected(io_app_error(staging.string() + ": " + std::strerror(errno)));
    // Zip links are never made, only checked.
    auto links = tar ? holds_symbolic_links(features, folder, ".tolvane-link-probe") : std::expected<bool, int>(true);
    if (!links) {
        ::close(folder);
        return std::unexpected(io_app_error(staging.string() + ": " + std::strerror(links.error())));
    }
    // The staging folder's mark beside it has letters in its name to ask with.
    int parent = ::open(staging.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool one_case = parent >= 0 && names_ignore_case(features, parent, work_folder_mark_path(staging).filename().native());
    if (parent >= 0) ::close(parent);
    if (tar && *links && !one_case) {
        ::close(folder);
        return {};
    }
    // Two spellings are one name where the disk says so, asked in the staging folder, which is
    // the launcher's own and empty yet. One it can't tell about is met where it is unpacked.
    OnePathOnDisk one_path;
    if (one_case)
        one_path = [&](const std::string& first, const std::string& second) {
            return one_path_here(features, staging, first, second, NameProbe::Make).value_or(false);
        };
    NameCharacterCheck characters(features, folder, ".tolvane-name-probe");
    NameOnDisk name_on_disk = [&](const std::string& name) -> Result<std::optional<RefusedName>> {
        auto refused = characters.refused_in(name);
        // A probe left in the staging folder would be placed with the build.
        if (!refused) return std::unexpected(io_app_error(staging.string() + ": " + std::strerror(refused.error())));
        return *refused;
    };
    auto survey = survey_archive(part, tar, one_path, name_on_disk);
    ::close(folder);
    if (!survey) return std::unexpected(survey.error());
    auto refused = [&](const std::string& what) {
        return std::unexpected(AppError{"unsupported", disk_cannot_hold_text(staging, what), 0});
    };
    if (!*links && survey->link) return refused("links, and the build has one: " + *survey->link);
    if (survey->paths_on_one_name)
        return refused("names that differ only in case, and the build has two: " + survey->paths_on_one_name->first +
                       " and " + survey->paths_on_one_name->second);
    if (survey->refused_name) return refused(refused_name_reason(survey->refused_name->second, survey->refused_name->first));
    return {};
}

Result<InstallRecord> stage_and_place(DiskFeatures& features, const fs::path& root, const std::string& slug,
                                      const std::string& title,
                                      const std::string& version, const nlohmann::json& build, const fs::path& part,
                                      const fs::path& staging, UnpackRoom room)
{
    std::string kind = build_kind(build);
    std::string placed_name = placed_name_of(build, slug);
    if (auto held = refuse_what_the_disk_cannot_hold(features, kind, part, staging); !held)
        return std::unexpected(held.error());
    FolderRenames folder_renames = FolderRenames::KeepContent;
    if (int folder = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); folder >= 0) {
        auto keep = folder_renames_keep_content(folder, ".tolvane-rename-probe");
        ::close(folder);
        // A probe left in the staging folder would be placed with the build.
        if (!keep) return std::unexpected(io_app_error(staging.string() + ": " + std::strerror(keep.error())));
        if (!*keep) folder_renames = FolderRenames::LoseContent;
    }
    ArchiveModes modes;
    auto digests = unpack(features, kind, build, part, staging, placed_name, room, modes);
    if (!digests) return std::unexpected(digests.error());

    std::string hint(trim_white_space(text_member_or_empty(build, "exec")));
    auto exec = choose_exec(staging, kind, placed_name, hint, &modes);
    if (!exec) return std::unexpected(exec.error());
    // The file list goes straight to disk as the folder is walked: a build of any number of
    // files is listed in fixed memory.
    auto listed = write_manifest_file(staging, *(*digests)->in_path_order());
    if (!listed) return std::unexpected(listed.error());
    // An archive of nothing but folders, links or skipped entries would install as a game of no
    // files.
    if (listed->files == 0) return std::unexpected(extract_error("the archive holds no files"));
    fs::path game_folder = root / slug;
    InstallRecord record;
    record.slug = slug;
    record.title = title;
    record.version = version;
    record.build_id = build_id_of(build);
    record.platform = text_member_or_empty(build, "platform");
    record.arch = text_member_or_empty(build, "arch");
    record.kind = kind;
    record.exec = *exec;
    record.installed_at = utc_now_text();
    record.size = listed->bytes;
    record.dir = to_valid_utf8(game_folder.string());

    // The game folder's own files go in with the build, so the folder never holds one without
    // the other; everything is on disk before the folder takes its place (the build's files
    // were flushed as it was unpacked).
    auto written = write_game_folder_file(features, staging, INSTALL_RECORD_FILE, install_record_pretty_json(record));
    for (const char* name : {MANIFEST_FILE, INSTALL_RECORD_FILE})
        if (written) written = flush_to_disk(staging / name);
    if (written) written = flush_to_disk(staging);
    if (!written) return std::unexpected(written.error());
    auto placed = place_into_game_folder(features, root, slug, staging, folder_renames);
    if (!placed) return std::unexpected(placed.error());
    return record;
}

}  // namespace

// Leftovers of installations: staging folders (the old build an update left in its staging
// folder among them) and trash folders, each known by the mark it was made with; those of a
// process still at work there stay.
void remove_installation_leftovers(const fs::path& root)
{
    // Every mark in ".staging" names a build's own staging folder, which an install clears
    // whatever it holds: one cut short there is the launcher's too.
    remove_abandoned_work_folders(root / ".staging", [](std::string_view) { return false; }, TornMarks::Sweep);
    // This process's own trash folder holds the old game when a swap stopped halfway.
    std::string own_suffix = "-" + std::to_string(::getpid());
    remove_abandoned_work_folders(root / ".trash",
                                  [&own_suffix](std::string_view name) { return name.ends_with(own_suffix); });
    remove_write_test_files(root);
}

std::uint64_t free_space_margin(std::uint64_t disk_bytes, std::uint64_t cap)
{
    return std::min(disk_bytes / 20, cap);
}

std::string build_kind(const nlohmann::json& build)
{
    if (auto kind = json_string_member(build, "kind"); kind && !kind->empty()) return ascii_lower(*kind);
    auto filename = json_string_member(build, "filename");
    if (!filename) return "exe";
    std::string lower = ascii_lower(*filename);
    if (lower.size() < 4) return "exe";
    if (lower.ends_with(".zip")) return "zip";
    if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return "tar.gz";
    if (lower.ends_with(".dmg")) return "dmg";
    if (lower.ends_with(".appimage")) return "appimage";
    return "exe";
}

Result<InstallRecord> install_build(const fs::path& root, const std::string& slug, const std::string& title,
                                    const std::string& version, const nlohmann::json& build, const fs::path& part,
                                    const UnpackBound& bound)
{
    DiskFeatures features;
    return install_build(features, root, slug, title, version, build, part, bound);
}

Result<InstallRecord> install_build(DiskFeatures& features, const fs::path& root, const std::string& slug,
                                    const std::string& title, const std::string& version, const nlohmann::json& build,
                                    const fs::path& part, const UnpackBound& bound)
{
    fs::path staging = root / ".staging" / (slug + "-" + std::to_string(build_id_of(build)));
    // Nothing is unpacked for a folder of the user's that the game's name happens to match.
    if (auto refused = refuse_folder_not_made_by_launcher(root / slug, slug); !refused)
        return std::unexpected(refused.error());
    remove_installation_leftovers(root);
    if (auto made = create_folder(root); !made) return std::unexpected(made.error());
    Result<InstallRecord> record;
    {
        // Marked before it is made, and held while this installation works in it.
        auto claimed = WorkFolder::claim(features, staging, UnmarkedEntry::Clear);
        if (!claimed) {
            // The folder the claim made for its mark goes when nothing else is in it.
            ::rmdir(staging.parent_path().c_str());
            return std::unexpected(claimed.error());
        }
        if (::mkdir(staging.c_str(), 0755) != 0)
            return std::unexpected(io_app_error(staging.string() + ": " + std::strerror(errno)));
        record = stage_and_place(features, root, slug, title, version, build, part, staging,
                                 unpack_room_for(root, bound));
        // A failed installation leaves no half-unpacked build behind. After an exchange the old
        // game folder, its record with it, waits there for the sweep: its removal can take
        // longer than the update, which is reported first.
        struct stat info {};
        if (!record || ::lstat((staging / INSTALL_RECORD_FILE).c_str(), &info) != 0) claimed->remove();
    }
    return record;
}

AppError extract_error(const std::string& error)
{
    return AppError{"bad_archive", "Couldn't extract the game: " + error, 0};
}

AppError extract_io_error(const std::string& error)
{
    return AppError{"io", extract_error(error).message, 0};
}

AppError disk_image_error()
{
    return AppError{"unsupported", "Disk images can only be installed on macOS", 0};
}

}  // namespace tolvane
