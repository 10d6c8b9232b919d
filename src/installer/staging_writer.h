#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "installer/choose_exec.h"
#include "installer/disk/disk_features.h"
#include "installer/disk/disk_steps.h"
#include "installer/file_flusher.h"
#include "installer/held_digests.h"
#include "installer/manifest.h"

namespace tolvane {

// Where a write into staging failed: creating a folder, file or link, writing data (the unpack
// bound included), or an entry refused outright. The zip reader reports creation failures apart.
enum class WriteStage { Create, Data, Refused };

struct WriteFailure {
    WriteStage stage;
    std::string text;
    // The archive's own content caused it (a file where a folder must go, a name too long, more
    // than the unpack bound): the same archive would only fail again. Any other failure, of the
    // disk, a network share or the system, may pass on a retry.
    bool archive_at_fault = false;
    // The disk refused what the build holds (a name, a file of that size), and the text says so
    // to the user: the build can't be installed there, and its download stays.
    bool disk_cannot_hold = false;
};

// Errors that an archive's entries cause in a fresh staging folder, as against those of a disk,
// a network share or the system, which a retry may not meet again.
bool is_archive_error(int error);

template <typename T>
using WriteResult = std::expected<T, WriteFailure>;

// The refusal of a build whose disk can't hold `what` of it, for the user, naming the file
// system the folder lies on.
std::string disk_cannot_hold_text(const std::filesystem::path& folder, const std::string& what);

// What of a name a disk refused and the build's path holding it, for that text: a name with ":",
// a name ending in a space, the name "CON".
std::string refused_name_reason(const RefusedName& refused, const std::string& path);

// Whether finish() makes the files and folders written safe on disk, or leaves that to a
// caller that flushes the whole file system.
enum class FlushFiles { OnFinish, Never };

// What unpacking may take of the staging folder's file system.
struct UnpackRoom {
    std::uint64_t bytes = 0;
    std::uint64_t block_bytes = 4096;
    // The bytes are the file system's free space, not a fixed maximum: running out is the disk's.
    bool free_space_bound = false;
    // What the file system had free, and the part of it kept free, for telling a user.
    std::uint64_t free_bytes = 0;
    std::uint64_t margin_bytes = 0;
};

// The one writer both archive readers unpack through. It never leaves the staging folder:
// parents are opened one by one without following links, links are created but never
// followed, a hard link may only name an earlier file of the same archive, an entry whose path
// would be too long to name later (in the file list, verification, an update) is refused, a file replaces
// an earlier entry of its name instead of writing through it, modes lose set-id and sticky
// bits, and what the build takes stays within the room: its data, one block and the name of
// every folder, file and link, and each file's and link's line in the file list written
// after it, and the digest kept for it until then. Files are hashed as they are written; their
// writeback starts as they close, and finish() flushes every file of the folders written into,
// then the folders (a build of many files: its file system, once).
class StagingWriter {
public:
    // Opens the staging folder, which must exist and be a real folder. What its disk lacks is
    // noted in `features`, which must outlive the writer.
    static WriteResult<std::unique_ptr<StagingWriter>> open(DiskFeatures& features,
                                                            const std::filesystem::path& staging, UnpackRoom room,
                                                            FlushFiles flush = FlushFiles::OnFinish);
    ~StagingWriter();
    StagingWriter(const StagingWriter&) = delete;
    StagingWriter& operator=(const StagingWriter&) = delete;

    // Parts are single names, never empty, "." or "..", without "/".
    WriteResult<void> make_folder(std::span<const std::string> parts);
    WriteResult<void> make_symlink(std::span<const std::string> parts, const std::string& target);
    WriteResult<void> make_hard_link(std::span<const std::string> parts, std::span<const std::string> target);

    // A regular file: begin, write (and skip holes), end. Mode bits beyond 0755 are dropped.
    WriteResult<void> begin_file(std::span<const std::string> parts, unsigned mode, std::uint64_t declared_size);
    WriteResult<void> write(const void* data, std::size_t size);
    WriteResult<void> skip_hole(std::uint64_t size);
    WriteResult<void> end_file();

    // Waits until every file written and every folder that names one is on the disk.
    WriteResult<void> finish();

    // The digests of the files written, for the file list; the writer keeps none after this.
    std::unique_ptr<HeldDigests> take_digests() { return std::move(digests_); }

    // The modes the archive gave its files, for choosing the file to run on any disk.
    ArchiveModes take_modes() { return std::move(modes_); }

    // Whether a write failed for want of free space on the disk.
    bool ran_out_of_room() const { return out_of_room_; }

private:
    enum class Listing { Unlisted, File, Link };

    StagingWriter(DiskFeatures& features, int staging_descriptor, std::filesystem::path staging, UnpackRoom room,
                  FlushFiles flush);
    void note_changed_folder(std::span<const std::string> folder_parts);
    WriteResult<void> flush_files_in(int folder, std::span<const std::string> folder_parts);
    WriteResult<void> for_each_changed_folder(
        const std::function<WriteResult<void>(int folder, std::span<const std::string> folder_parts)>& take);
    WriteResult<void> flush_each_file();
    WriteResult<void> keep_digest(const std::string& relative, const KnownDigest& digest);
    WriteResult<int> open_parent(std::span<const std::string> folder_parts);
    WriteResult<int> walk_folders(std::span<const std::string> folder_parts, int from = -1, std::size_t from_depth = 0);
    WriteResult<void> clear_name(int parent, const std::string& name, std::span<const std::string> parts);
    WriteResult<void> check_parts(std::span<const std::string> parts) const;
    WriteResult<void> reserve(std::uint64_t size) const;
    WriteResult<void> charge(std::uint64_t size);
    WriteResult<void> charge_entry(std::span<const std::string> parts, Listing listing,
                                   std::string_view link_target = {});
    WriteFailure failure(WriteStage stage, std::span<const std::string> parts, int error) const;
    WriteFailure creation_failure(int parent, std::span<const std::string> parts, int error) const;
    WriteFailure too_large(const std::string& relative, std::uint64_t size, const std::string& kept = {}) const;
    WriteFailure disk_cannot_hold(const std::string& what) const;
    void abandon_file();
    void note_mode(const std::string& relative, unsigned mode);

    DiskFeatures& features_;
    int staging_descriptor_;
    std::filesystem::path staging_;
    UnpackRoom room_;
    std::uint64_t used_ = 0;
    mutable bool out_of_room_ = false;
    FlushFiles flush_;
    // Folders an entry was made in, to be flushed once the files are.
    std::set<std::vector<std::string>> changed_folders_;
    std::unique_ptr<HeldDigests> digests_;
    ArchiveModes modes_;
    // Regular files written; many small ones are flushed with their file system at once.
    std::uint64_t files_written_ = 0;
    // Flushes and closes each file as it ends.
    FileFlusher flusher_;

    // The parent folder of the last entry, kept open: archives list folders together.
    std::vector<std::string> cached_parts_;
    int cached_descriptor_ = -1;

    struct OpenFile;
    std::unique_ptr<OpenFile> file_;
};

}  // namespace tolvane
