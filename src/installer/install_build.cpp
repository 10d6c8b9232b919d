#include "installer/install_build.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "installer/archive_extract.h"
#include "installer/choose_exec.h"
#include "installer/manifest.h"
#include "installer/placement.h"
#include "installer/staging_writer.h"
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

// Leftovers of a run that died: every staging folder (one installation runs at a time) and
// trash folders that another process left behind.
void sweep_leftovers(const fs::path& root)
{
    std::error_code error;
    for (fs::directory_iterator walk(root / ".staging", error); !error && walk != fs::directory_iterator();
         walk.increment(error)) {
        std::error_code ignored;
        fs::remove_all(walk->path(), ignored);
    }
    std::string own_suffix = "-" + std::to_string(::getpid());
    for (fs::directory_iterator walk(root / ".trash", error); !error && walk != fs::directory_iterator();
         walk.increment(error)) {
        if (walk->path().filename().native().ends_with(own_suffix)) continue;
        std::error_code ignored;
        fs::remove_all(walk->path(), ignored);
    }
}

// What one installation may take: the root's free space less the reserve, in its blocks.
UnpackRoom unpack_room_for(const fs::path& root, const UnpackBound& bound)
{
    UnpackRoom room{bound.maximum_bytes};
    struct statvfs info {};
    if (::statvfs(root.c_str(), &info) == 0) {
        std::uint64_t free_bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
        std::uint64_t usable = free_bytes > bound.free_space_reserve ? free_bytes - bound.free_space_reserve : 0;
        room.bytes = std::min(room.bytes, usable);
        if (info.f_frsize > 0) room.block_bytes = info.f_frsize;
    }
    return room;
}

Result<void> place_single_file(const fs::path& part, const fs::path& target)
{
    if (::rename(part.c_str(), target.c_str()) != 0) {
        std::error_code error;
        fs::copy_file(part, target, fs::copy_options::overwrite_existing, error);
        if (error) return std::unexpected(io_app_error(target.string() + ": " + error.message()));
    }
    ::chmod(target.c_str(), 0755);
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

Result<KnownDigests> unpack(const std::string& kind, const nlohmann::json& build, const fs::path& part,
                            const fs::path& staging, const std::string& placed_name, UnpackRoom room)
{
    bool tar = kind == "tar.gz" || kind == "tgz";
    if (!tar && kind != "zip") {
        if (kind == "dmg") return std::unexpected(disk_image_error());
        fs::path placed = staging / placed_name;
        auto done = place_single_file(part, placed);
        if (done) done = flush_to_disk(placed);
        if (!done) return std::unexpected(done.error());
        return verified_download_digest(build, placed, placed_name);
    }
    auto writer = StagingWriter::open(staging, room);
    if (!writer) return std::unexpected(io_app_error(writer.error().text));
    auto extracted = tar ? extract_tar_gz(part, **writer) : extract_zip(part, **writer);
    if (!extracted) return std::unexpected(extracted.error());
    if (auto flushed = (*writer)->finish(); !flushed) {
        const WriteFailure& failure = flushed.error();
        return std::unexpected(failure.stage == WriteStage::Create ? io_app_error(failure.text)
                                                                   : extract_error(failure.text));
    }
    return (*writer)->digests();
}

Result<InstallRecord> stage_and_place(const fs::path& root, const std::string& slug, const std::string& title,
                                      const std::string& version, const nlohmann::json& build, const fs::path& part,
                                      const fs::path& staging, UnpackRoom room)
{
    std::string kind = build_kind(build);
    std::string placed_name = placed_name_of(build, slug);
    auto digests = unpack(kind, build, part, staging, placed_name, room);
    if (!digests) return std::unexpected(digests.error());

    std::string hint(trim_white_space(text_member_or_empty(build, "exec")));
    std::string exec = choose_exec(staging, kind, placed_name, hint);
    auto manifest = build_manifest(staging, &*digests);
    if (!manifest) return std::unexpected(manifest.error());
    fs::path game_folder = root / slug;
    InstallRecord record;
    record.slug = slug;
    record.title = title;
    record.version = version;
    record.build_id = build_id_of(build);
    record.platform = text_member_or_empty(build, "platform");
    record.arch = text_member_or_empty(build, "arch");
    record.kind = kind;
    record.exec = exec;
    record.installed_at = utc_now_text();
    for (const auto& entry : manifest->files) record.size += entry.s;
    record.dir = to_valid_utf8(game_folder.string());

    // The game folder's own files go in with the build, so the folder never holds one without
    // the other; everything is on disk before the folder takes its place (both files are
    // flushed as they are written, the build's as it was unpacked).
    auto written = write_atomic(staging / MANIFEST_FILE, manifest_json_text(*manifest));
    if (written) written = write_atomic(staging / INSTALL_RECORD_FILE, install_record_pretty_json(record));
    if (written) written = flush_to_disk(staging);
    if (!written) return std::unexpected(written.error());
    auto placed = place_into_game_folder(root, slug, staging, *manifest);
    if (!placed) return std::unexpected(placed.error());
    return record;
}

}  // namespace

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
                                    const std::string& version, const nlohmann::json& build, const fs::path& part)
{
    return install_build(root, slug, title, version, build, part, UnpackBound{});
}

Result<InstallRecord> install_build(const fs::path& root, const std::string& slug, const std::string& title,
                                    const std::string& version, const nlohmann::json& build, const fs::path& part,
                                    const UnpackBound& bound)
{
    fs::path staging = root / ".staging" / (slug + "-" + std::to_string(build_id_of(build)));
    sweep_leftovers(root);
    std::error_code error;
    fs::remove_all(staging, error);
    auto created = create_folder(staging);
    if (!created) return std::unexpected(created.error());

    auto record = stage_and_place(root, slug, title, version, build, part, staging, unpack_room_for(root, bound));
    if (!record) {
        // A failed installation leaves no half-unpacked build behind.
        fs::remove_all(staging, error);
        ::rmdir((root / ".staging").c_str());
    }
    return record;
}

AppError extract_error(const std::string& error)
{
    return AppError{"bad_archive", "Couldn't extract the game: " + error, 0};
}

AppError disk_image_error()
{
    return AppError{"unsupported", "Disk images can only be installed on macOS", 0};
}

}  // namespace tolvane
