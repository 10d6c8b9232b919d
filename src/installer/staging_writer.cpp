#include "installer/staging_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/disk/disk_steps.h"
#include "installer/disk/durable_copy.h"
#include "installer/disk/folder_chain.h"
#include "installer/size_text.h"
#include "state/file_io.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The build later lives under the game folder or, during a folder swap, under the trash folder,
// whose name can be a few bytes longer than the staging folder's ("-{process id}" for "-{build id}").
constexpr std::size_t LATER_FOLDER_ROOM = 16;

std::string joined(std::span<const std::string> parts)
{
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text.push_back('/');
        text += part;
    }
    return text;
}

bool is_plain_name(const std::string& part)
{
    return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos &&
           part.find('\0') == std::string::npos;
}

bool all_plain(std::span<const std::string> parts)
{
    if (parts.empty()) return false;
    for (const auto& part : parts)
        if (!is_plain_name(part)) return false;
    return true;
}

// An entry whose name or link target no file system takes.
WriteFailure invalid_entry(std::span<const std::string> parts)
{
    return WriteFailure{WriteStage::Create, joined(parts) + ": " + std::generic_category().message(EINVAL), true};
}

WriteFailure not_an_earlier_file(std::span<const std::string> parts)
{
    return WriteFailure{WriteStage::Create, joined(parts) + ": hard link to no earlier file of the archive", true};
}

void close_descriptor(int descriptor)
{
    if (descriptor >= 0) ::close(descriptor);
}

// The most a text takes in the file list: as valid UTF-8, JSON-escaped (\u00XX at worst).
std::uint64_t json_text_bytes(std::string_view raw)
{
    std::uint64_t bytes = 2;
    for (char c : to_valid_utf8(raw)) {
        auto byte = static_cast<unsigned char>(c);
        bytes += byte == '"' || byte == '\\' ? 2 : byte < 0x20 ? 6 : 1;
    }
    return bytes;
}

constexpr std::uint64_t EARLY_WRITEBACK_BYTES = 1024 * 1024;

// From this many files on, one flush of the file system costs less than one of the device per
// file; below it the installation waits for its own files only.
constexpr std::uint64_t MANY_FILES = 512;

// A file's line in the file list besides its path: {"p":,"s":<20 digits>,"h":<64 hex>},
constexpr std::uint64_t FILE_LINE_BYTES = 5 + 5 + 20 + 5 + 66 + 2;
// A link's besides its path and target: {"p":,"s":0,"l":},
constexpr std::uint64_t LINK_LINE_BYTES = 5 + 5 + 1 + 5 + 2;

// EFBIG answers both a disk's largest file and this process's own file size limit, which is
// no limit of the disk.
bool within_process_file_limit(std::uint64_t size)
{
    struct rlimit limit {};
    return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || size <= limit.rlim_cur;
}

}  // namespace

std::string disk_cannot_hold_text(const fs::path& folder, const std::string& what)
{
    return "This build can't be installed on this disk: its file system (" + file_system_name(folder) +
           ") can't hold " + what + ". Choose an install folder on another disk";
}

std::string refused_name_reason(const RefusedName& refused, const std::string& path)
{
    auto shown = [](const std::string& character) {
        return character == " " ? std::string("a space") : "\"" + character + "\"";
    };
    std::string what = "the name \"" + refused.text + "\"";
    switch (refused.part) {
    case RefusedName::Part::Character: what = "a name with " + shown(refused.text); break;
    case RefusedName::Part::LastCharacter: what = "a name ending in " + shown(refused.text); break;
    case RefusedName::Part::WholeName: break;
    }
    return what + ", and the build has one: " + path;
}

bool is_archive_error(int error)
{
    switch (error) {
    case ENOTDIR:       // a file or link where the entry's path needs a folder
    case EISDIR:        // a folder where the entry goes
    case EEXIST:
    case ELOOP:
    case ENAMETOOLONG:  // a name longer than any Linux file system takes
        return true;
    default:
        return false;
    }
}

struct StagingWriter::OpenFile {
    int descriptor = -1;
    std::string relative;
    unsigned mode = 0644;
    std::uint64_t position = 0;
    std::uint64_t declared = 0;
    bool ends_in_hole = false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

WriteResult<std::unique_ptr<StagingWriter>> StagingWriter::open(DiskFeatures& features, const fs::path& staging,
                                                                UnpackRoom room, FlushFiles flush)
{
    int descriptor = ::open(staging.c_str(), FOLDER_FLAGS);
    if (descriptor < 0)
        return std::unexpected(WriteFailure{WriteStage::Create, staging.string() + ": " + std::strerror(errno)});
    return std::unique_ptr<StagingWriter>(new StagingWriter(features, descriptor, staging, room, flush));
}

StagingWriter::StagingWriter(DiskFeatures& features, int staging_descriptor, fs::path staging, UnpackRoom room,
                             FlushFiles flush)
    : features_(features), staging_descriptor_(staging_descriptor), staging_(std::move(staging)), room_(room),
      flush_(flush),
      digests_(std::make_unique<HeldDigests>(staging_descriptor))
{
}

StagingWriter::~StagingWriter()
{
    abandon_file();
    close_descriptor(cached_descriptor_);
    close_descriptor(staging_descriptor_);
}

WriteFailure StagingWriter::failure(WriteStage stage, std::span<const std::string> parts, int error) const
{
    return WriteFailure{stage, joined(parts) + ": " + std::generic_category().message(error), is_archive_error(error)};
}

WriteFailure StagingWriter::disk_cannot_hold(const std::string& what) const
{
    return WriteFailure{WriteStage::Refused, disk_cannot_hold_text(staging_, what), false, true};
}

// An entry the disk would not make: for its name, when the disk takes a plain name there.
WriteFailure StagingWriter::creation_failure(int parent, std::span<const std::string> parts, int error) const
{
    auto refused = name_the_disk_refuses(parent, parts.back(), error, ".tolvane-name-probe");
    if (!refused || !*refused) return failure(WriteStage::Create, parts, error);
    return disk_cannot_hold(refused_name_reason(**refused, joined(parts)));
}

// A file larger than the disk holds in one file; `kept`, what it kept of it.
WriteFailure StagingWriter::too_large(const std::string& relative, std::uint64_t size, const std::string& kept) const
{
    return disk_cannot_hold("a file of " + size_text(size) + ", and the build has one: " + relative +
                            (kept.empty() ? "" : " (it kept " + kept + " of it)"));
}

// Opens the folder, creating what is missing; from the staging folder, or from `from`, the
// folder of the first `from_depth` parts.
WriteResult<int> StagingWriter::walk_folders(std::span<const std::string> folder_parts, int from, std::size_t from_depth)
{
    int current = ::dup(from >= 0 ? from : staging_descriptor_);
    if (current < 0) return std::unexpected(failure(WriteStage::Create, folder_parts, errno));
    for (std::size_t index = from >= 0 ? from_depth : 0; index < folder_parts.size(); ++index) {
        const std::string& name = folder_parts[index];
        int next = ::openat(current, name.c_str(), FOLDER_FLAGS);
        if (next < 0 && errno == ENOENT) {
            if (auto room = charge_entry(folder_parts.first(index + 1), Listing::Unlisted); !room) {
                ::close(current);
                return std::unexpected(room.error());
            }
            note_changed_folder(folder_parts.first(index));
            if (::mkdirat(current, name.c_str(), 0755) != 0 && errno != EEXIST) {
                auto failed = creation_failure(current, folder_parts.first(index + 1), errno);
                ::close(current);
                return std::unexpected(failed);
            }
            next = ::openat(current, name.c_str(), FOLDER_FLAGS);
        }
        if (next < 0) {
            // A link or a file on the way: the entry would land outside its folder.
            int saved = errno == ELOOP ? ENOTDIR : errno;
            ::close(current);
            return std::unexpected(failure(WriteStage::Create, folder_parts.first(index + 1), saved));
        }
        ::close(current);
        current = next;
    }
    return current;
}

WriteResult<int> StagingWriter::open_parent(std::span<const std::string> folder_parts)
{
    // Folders are never removed or replaced while unpacking, so a cached one stays valid.
    if (cached_descriptor_ >= 0 && std::equal(folder_parts.begin(), folder_parts.end(), cached_parts_.begin(),
                                              cached_parts_.end()))
        return cached_descriptor_;
    // Going down from the cached folder spares walking from the top again: unpacking a deep
    // tree folder by folder takes a step per folder.
    bool below_cached = cached_descriptor_ >= 0 && cached_parts_.size() < folder_parts.size() &&
                        std::equal(cached_parts_.begin(), cached_parts_.end(), folder_parts.begin());
    auto opened = below_cached ? walk_folders(folder_parts, cached_descriptor_, cached_parts_.size())
                               : walk_folders(folder_parts);
    if (!opened) return std::unexpected(opened.error());
    note_changed_folder(folder_parts);
    close_descriptor(cached_descriptor_);
    cached_descriptor_ = *opened;
    cached_parts_.assign(folder_parts.begin(), folder_parts.end());
    return cached_descriptor_;
}

WriteResult<void> StagingWriter::clear_name(int parent, const std::string& name, std::span<const std::string> parts)
{
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(failure(WriteStage::Create, parts, errno));
    }
    if (S_ISDIR(info.st_mode)) return std::unexpected(failure(WriteStage::Create, parts, EISDIR));
    modes_.executables.erase(joined(parts));
    // A later entry replaces the earlier one; unlinking never writes through a link.
    if (::unlinkat(parent, name.c_str(), 0) != 0) return std::unexpected(failure(WriteStage::Create, parts, errno));
    if (auto forgotten = digests_->forget(joined(parts)); !forgotten)
        return std::unexpected(WriteFailure{WriteStage::Data, forgotten.error()});
    return {};
}

WriteResult<void> StagingWriter::check_parts(std::span<const std::string> parts) const
{
    if (!all_plain(parts)) return std::unexpected(invalid_entry(parts));
    // Written by descriptor, such an entry would exist but no path could reach it: the file list,
    // verification and updates all name files by path.
    std::size_t length = staging_.native().size() + 1 + joined(parts).size();
    if (length + LATER_FOLDER_ROOM >= PATH_MAX)
        return std::unexpected(WriteFailure{WriteStage::Refused, joined(parts).substr(0, 80) + "...: path too long", true});
    return {};
}

WriteResult<void> StagingWriter::make_folder(std::span<const std::string> parts)
{
    auto checked = check_parts(parts);
    if (!checked) return checked;
    auto opened = open_parent(parts);
    if (!opened) return std::unexpected(opened.error());
    return {};
}

WriteResult<void> StagingWriter::make_symlink(std::span<const std::string> parts, const std::string& target)
{
    if (target.empty() || target.find('\0') != std::string::npos)
        return std::unexpected(invalid_entry(parts));
    auto checked = check_parts(parts);
    if (!checked) return checked;
    auto parent = open_parent(parts.first(parts.size() - 1));
    if (!parent) return std::unexpected(parent.error());
    auto cleared = clear_name(*parent, parts.back(), parts);
    if (!cleared) return cleared;
    if (auto room = charge_entry(parts, Listing::Link, target); !room) return room;
    if (::symlinkat(target.c_str(), *parent, parts.back().c_str()) != 0)
        return std::unexpected(creation_failure(*parent, parts, errno));
    return {};
}

WriteResult<void> StagingWriter::make_hard_link(std::span<const std::string> parts, std::span<const std::string> target)
{
    if (!all_plain(target)) return std::unexpected(invalid_entry(parts));
    auto checked = check_parts(parts);
    if (!checked) return checked;
    std::string target_text = joined(target);
    std::optional<KnownDigest> digest = digests_->find_in_memory(target_text);

    auto target_parent = walk_folders(target.first(target.size() - 1));
    if (!target_parent) return std::unexpected(target_parent.error());
    // Only a regular file this archive wrote earlier may be linked to: staging starts empty and
    // nothing but this writer puts files there.
    struct stat info {};
    bool earlier = ::fstatat(*target_parent, target.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISREG(info.st_mode);
    if (!earlier) {
        ::close(*target_parent);
        return std::unexpected(not_an_earlier_file(parts));
    }
    if (target_text == joined(parts)) {
        ::close(*target_parent);
        return {};
    }
    auto parent = open_parent(parts.first(parts.size() - 1));
    if (!parent) {
        ::close(*target_parent);
        return std::unexpected(parent.error());
    }
    auto cleared = clear_name(*parent, parts.back(), parts);
    if (cleared) cleared = charge_entry(parts, Listing::File);
    // A disk without hard links (exFAT, FAT) holds a copy of the same bytes; the staging folder
    // is the launcher's, so a named temporary needs no note.
    // Once the disk refused a link, the copy is made at once.
    auto copy = [&] {
        return copy_file_durably(features_, *target_parent, target.back(), *parent, parts.back(),
                                 [](const std::string&) { return true; });
    };
    bool linked = false;
    if (cleared && !features_.lacks(*parent, DiskFeatures::Feature::HardLinks)) {
        linked = ::linkat(*target_parent, target.back().c_str(), *parent, parts.back().c_str(), 0) == 0;
        if (!linked && lacks_feature(errno)) features_.learn_lack(*parent, DiskFeatures::Feature::HardLinks);
        else if (!linked) cleared = std::unexpected(creation_failure(*parent, parts, errno));
    }
    if (cleared && !linked && !copy()) cleared = std::unexpected(creation_failure(*parent, parts, errno));
    ::close(*target_parent);
    if (!cleared) return cleared;
    if (modes_.executables.contains(target_text)) note_mode(joined(parts), S_IXUSR);
    // A target whose digest went to a run is read again when listed.
    if (digest) return keep_digest(joined(parts), *digest);
    return {};
}

void StagingWriter::note_mode(const std::string& relative, unsigned mode)
{
    bool shallow = std::count(relative.begin(), relative.end(), '/') < static_cast<long>(ArchiveModes::MOST_LEVELS);
    if ((mode & S_IXUSR) && shallow && modes_.executables.size() < ArchiveModes::MOST_FILES)
        modes_.executables.insert(relative);
}

WriteResult<void> StagingWriter::keep_digest(const std::string& relative, const KnownDigest& digest)
{
    std::uint64_t spilled = digests_->spilled_bytes();
    if (auto kept = digests_->add(relative, digest); !kept)
        return std::unexpected(WriteFailure{WriteStage::Data, kept.error()});
    // The runs take room on the staging folder's file system like the files do.
    return charge(digests_->spilled_bytes() - spilled);
}

WriteResult<void> StagingWriter::reserve(std::uint64_t size) const
{
    if (size > room_.bytes || used_ > room_.bytes - size) {
        out_of_room_ = room_.free_space_bound;
        return std::unexpected(WriteFailure{
            WriteStage::Data, "the files need more than the " + std::to_string(room_.bytes) + " bytes there is room for",
            !room_.free_space_bound});
    }
    return {};
}

WriteResult<void> StagingWriter::charge(std::uint64_t size)
{
    auto room = reserve(size);
    if (room) used_ += size;
    return room;
}

// Charged before the entry is made, whatever its data: thousands of empty folders or files
// fill a disk as surely as their bytes would.
WriteResult<void> StagingWriter::charge_entry(std::span<const std::string> parts, Listing listing,
                                              std::string_view link_target)
{
    std::uint64_t size = room_.block_bytes + parts.back().size();
    if (listing == Listing::File) size += FILE_LINE_BYTES + json_text_bytes(joined(parts));
    if (listing == Listing::Link)
        size += LINK_LINE_BYTES + json_text_bytes(joined(parts)) + json_text_bytes(link_target);
    return charge(size);
}

WriteResult<void> StagingWriter::begin_file(std::span<const std::string> parts, unsigned mode,
                                            std::uint64_t declared_size)
{
    abandon_file();
    auto checked = check_parts(parts);
    if (!checked) return checked;
    // A declared size beyond the bound fails before a byte is written (bombs, sparse files).
    auto room = reserve(declared_size);
    if (!room) return room;
    auto parent = open_parent(parts.first(parts.size() - 1));
    if (!parent) return std::unexpected(parent.error());
    auto cleared = clear_name(*parent, parts.back(), parts);
    if (!cleared) return cleared;
    if (room = charge_entry(parts, Listing::File); !room) return room;
    int descriptor = ::openat(*parent, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return std::unexpected(creation_failure(*parent, parts, errno));

    file_ = std::make_unique<OpenFile>();
    file_->descriptor = descriptor;
    file_->relative = joined(parts);
    file_->mode = mode & 0755;
    file_->declared = declared_size;
    if (!file_->digest || EVP_DigestInit_ex(file_->digest.get(), EVP_sha256(), nullptr) != 1) {
        abandon_file();
        return std::unexpected(failure(WriteStage::Data, parts, ENOMEM));
    }
    return {};
}

WriteResult<void> StagingWriter::write(const void* data, std::size_t size)
{
    if (!file_) return std::unexpected(WriteFailure{WriteStage::Data, "no file is open"});
    // Nothing written leaves a hole before it for the end to make part of the file.
    if (size == 0) return {};
    auto room = charge(size);
    if (!room) return room;
    if (auto written = write_to_descriptor(file_->descriptor, std::string_view(static_cast<const char*>(data), size));
        !written) {
        if (written.error() == EFBIG && within_process_file_limit(file_->position + size))
            return std::unexpected(too_large(file_->relative, std::max(file_->declared, file_->position + size)));
        return std::unexpected(WriteFailure{WriteStage::Data, file_->relative + ": " + std::strerror(written.error())});
    }
    EVP_DigestUpdate(file_->digest.get(), data, size);
    file_->position += size;
    file_->ends_in_hole = false;
    return {};
}

WriteResult<void> StagingWriter::skip_hole(std::uint64_t size)
{
    if (!file_) return std::unexpected(WriteFailure{WriteStage::Data, "no file is open"});
    auto room = charge(size);
    if (!room) return room;
    static const std::array<unsigned char, 64 * 1024> zeros{};
    for (std::uint64_t left = size; left > 0;) {
        auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        EVP_DigestUpdate(file_->digest.get(), zeros.data(), piece);
        left -= piece;
    }
    file_->position += size;
    file_->ends_in_hole = size > 0;
    if (::lseek(file_->descriptor, static_cast<off_t>(file_->position), SEEK_SET) < 0) {
        // A disk's largest file bounds how far a file can be sought.
        if (errno == EINVAL || errno == EFBIG)
            return std::unexpected(too_large(file_->relative, std::max(file_->declared, file_->position)));
        return std::unexpected(WriteFailure{WriteStage::Data, file_->relative + ": " + std::strerror(errno)});
    }
    return {};
}

WriteResult<void> StagingWriter::end_file()
{
    if (!file_) return std::unexpected(WriteFailure{WriteStage::Data, "no file is open"});
    std::unique_ptr<OpenFile> file = std::move(file_);
    unsigned char digest_bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(file->digest.get(), digest_bytes, &length);
    KnownDigest digest{file->position,
                       to_hex_lower(std::string_view(reinterpret_cast<const char*>(digest_bytes), length))};
    int error = 0;
    ++files_written_;
    // A hole at the end has to become part of the file's length.
    if (file->ends_in_hole && ::ftruncate(file->descriptor, static_cast<off_t>(file->position)) != 0) error = errno;
    // A disk may keep less than was written without a word (fusefat cuts a file of 4 GiB or
    // more): the length it shows now is what the file list would record.
    // Extending a file to its length is refused by a disk that can't hold that length: EFBIG from
    // the kernel's FAT, EPERM from fusefat.
    bool refused_length =
        (error == EFBIG && within_process_file_limit(file->position)) || error == EPERM || error == EINVAL;
    struct stat kept {};
    if (!error && ::fstat(file->descriptor, &kept) != 0) error = errno;
    if (refused_length || (!error && static_cast<std::uint64_t>(kept.st_size) != file->position)) {
        ::close(file->descriptor);
        return std::unexpected(too_large(file->relative, file->position,
                                         error ? std::string() : size_text(static_cast<std::uint64_t>(kept.st_size))));
    }
    if (!error && !set_mode(features_, file->descriptor, file->mode)) error = errno;
    if (!error) note_mode(file->relative, file->mode);
    if (error) {
        ::close(file->descriptor);
    } else if (flush_ == FlushFiles::OnFinish && file->position >= EARLY_WRITEBACK_BYTES) {
        // A large file's writing starts as it closes, on the flusher's threads, while the
        // archive goes on; finish() then waits for every file at once, so the file system
        // commits them together. Small ones are left to finish(): handing each over costs the
        // unpacking more than it saves.
        flusher_.flush_and_close(file->descriptor, file->relative, FlushDepth::StartWriteback);
    } else if (::close(file->descriptor) != 0) {
        error = errno;
    }
    if (error)
        return std::unexpected(WriteFailure{WriteStage::Data, file->relative + ": " + std::strerror(error)});
    return keep_digest(file->relative, digest);
}

void StagingWriter::note_changed_folder(std::span<const std::string> folder_parts)
{
    if (flush_ == FlushFiles::OnFinish) changed_folders_.emplace(folder_parts.begin(), folder_parts.end());
}

WriteResult<void> StagingWriter::flush_files_in(int folder, std::span<const std::string> folder_parts)
{
    // Staging is fresh, so every file of a folder the archive wrote into is the build's own.
    int listed = ::dup(folder);
    DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!listing) {
        close_descriptor(listed);
        return std::unexpected(failure(WriteStage::Data, folder_parts, errno));
    }
    WriteResult<void> outcome;
    while (const dirent* entry = ::readdir(listing)) {
        bool regular = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            regular = ::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
        }
        if (!regular) continue;
        int descriptor = ::openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        std::string name = folder_parts.empty() ? entry->d_name : joined(folder_parts) + "/" + entry->d_name;
        if (descriptor < 0) {
            outcome = std::unexpected(WriteFailure{WriteStage::Data, name + ": " + std::strerror(errno)});
            break;
        }
        flusher_.flush_and_close(descriptor, std::move(name));
    }
    ::closedir(listing);
    return outcome;
}

// The folders come in path order, a parent before its content, so one chain of descriptors
// steps from each to the next: a build of any depth takes a step or so per folder.
WriteResult<void> StagingWriter::for_each_changed_folder(
    const std::function<WriteResult<void>(int folder, std::span<const std::string> folder_parts)>& take)
{
    int top = ::dup(staging_descriptor_);
    if (top < 0) return std::unexpected(failure(WriteStage::Create, {}, errno));
    FolderChain chain(top);
    std::vector<std::string> at;
    for (const auto& folder : changed_folders_) {
        std::size_t common = 0;
        while (common < at.size() && common < folder.size() && at[common] == folder[common]) ++common;
        for (; at.size() > common; at.pop_back())
            if (auto up = chain.leave(); !up) return std::unexpected(failure(WriteStage::Create, at, up.error()));
        while (at.size() < folder.size()) {
            at.push_back(folder[at.size()]);
            if (auto down = chain.enter(at.back()); !down)
                return std::unexpected(failure(WriteStage::Create, at, down.error()));
        }
        if (auto taken = take(chain.current(), folder); !taken) return taken;
    }
    return {};
}

WriteResult<void> StagingWriter::flush_each_file()
{
    // Every file lies in a folder an entry was made in. Their writing started as they closed,
    // so these flushes mostly wait for one commit of the file system, shared by many.
    auto files = for_each_changed_folder(
        [this](int folder, std::span<const std::string> parts) { return flush_files_in(folder, parts); });
    if (!files) return files;
    std::string error = flusher_.wait_all();
    if (!error.empty()) return std::unexpected(WriteFailure{WriteStage::Data, error});
    // Then the folders, whose entries now name data that is safe.
    auto folders = for_each_changed_folder([this](int folder, std::span<const std::string> parts) -> WriteResult<void> {
        int copy = ::dup(folder);
        if (copy < 0) return std::unexpected(failure(WriteStage::Data, parts, errno));
        flusher_.flush_and_close(copy, parts.empty() ? "." : joined(parts));
        return {};
    });
    if (!folders) return folders;
    error = flusher_.wait_all();
    if (!error.empty()) return std::unexpected(WriteFailure{WriteStage::Data, error});
    return {};
}

WriteResult<void> StagingWriter::finish()
{
    if (flush_ == FlushFiles::Never) return {};
    std::string error = flusher_.wait_all();
    if (!error.empty()) return std::unexpected(WriteFailure{WriteStage::Data, error});
    WriteResult<void> flushed;
    if (files_written_ >= MANY_FILES) {
        // One flush per file would cost one flush of the device each where the file system
        // has no journal to share them: thousands of small files flush their file system once,
        // files and folders together. Its errors since staging was opened are reported.
        if (::syncfs(staging_descriptor_) != 0)
            flushed = std::unexpected(WriteFailure{WriteStage::Data, staging_.string() + ": " + std::strerror(errno)});
    } else {
        flushed = flush_each_file();
    }
    changed_folders_.clear();
    return flushed;
}

void StagingWriter::abandon_file()
{
    if (!file_) return;
    ::close(file_->descriptor);
    file_.reset();
}

}  // namespace tolvane
