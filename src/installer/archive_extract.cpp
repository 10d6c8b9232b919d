#include "installer/archive_extract.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include "installer/archive_names.h"
#include "installer/disk/disk_steps.h"
#include "installer/install_build.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t READ_BUFFER_BYTES = 1024 * 1024;
// A zip link's target is a path, never more than a few kilobytes.
constexpr std::uint64_t MAX_LINK_TARGET_BYTES = 64 * 1024;

Result<int> open_part(const fs::path& part)
{
    int descriptor = ::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return std::unexpected(io_app_error(part.string() + ": " + std::strerror(errno)));
    return descriptor;
}

// A write into staging that failed: the archive's fault, or anything else's.
AppError writer_error(const WriteFailure& failure)
{
    if (failure.disk_cannot_hold) return AppError{"unsupported", failure.text, 0};
    return failure.archive_at_fault ? extract_error(failure.text) : extract_io_error(failure.text);
}

// Whether the zip reader found the archive's own bytes bad. Reading, seeking, memory and every
// other failure leave the archive unjudged.
bool is_zip_content_error(int zip_code)
{
    switch (zip_code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_CRC:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
        return true;
    default:
        return false;
    }
}

AppError zip_reader_error(const std::string& text, int zip_code)
{
    return is_zip_content_error(zip_code) ? extract_error(text) : extract_io_error(text);
}

std::string zip_code_text(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct ArchiveCloser {
    void operator()(struct archive* archive) const { archive_read_free(archive); }
};

// The zip archive read from the descriptor, which it then owns; the descriptor is closed when it
// can't be read as one.
Result<std::unique_ptr<zip_t, ZipCloser>> open_zip(int descriptor)
{
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(descriptor, 0, &code));
    if (!archive) {
        ::close(descriptor);
        return std::unexpected(zip_reader_error(zip_code_text(code), code));
    }
    return archive;
}

// Copies one zip entry's data into a new staging file. The reader does not stop at the
// declared size, so data beyond it is refused here, before it is written.
Result<void> copy_zip_entry(zip_file_t* file, std::string_view name, std::span<const std::string> parts,
                            unsigned mode, std::optional<std::uint64_t> declared, StagingWriter& writer,
                            std::vector<char>& buffer)
{
    auto begun = writer.begin_file(parts, mode, declared.value_or(0));
    if (!begun) return std::unexpected(staging_write_error(begun.error()));
    std::uint64_t copied = 0;
    for (;;) {
        zip_int64_t count = zip_fread(file, buffer.data(), buffer.size());
        if (count < 0)
            return std::unexpected(zip_reader_error(std::string(name) + ": " + zip_file_strerror(file),
                                                    zip_error_code_zip(zip_file_get_error(file))));
        if (count == 0) break;
        copied += static_cast<std::uint64_t>(count);
        if (declared && copied > *declared)
            return std::unexpected(extract_error(std::string(name) + ": data longer than its declared size"));
        auto written = writer.write(buffer.data(), static_cast<std::size_t>(count));
        if (!written) return std::unexpected(writer_error(written.error()));
    }
    auto ended = writer.end_file();
    if (!ended) return std::unexpected(writer_error(ended.error()));
    return {};
}

Result<void> check_zip_link(zip_file_t* file, std::string_view name, std::vector<char>& buffer)
{
    std::string target;
    for (;;) {
        zip_int64_t count = zip_fread(file, buffer.data(), buffer.size());
        if (count < 0)
            return std::unexpected(zip_reader_error(std::string(name) + ": " + zip_file_strerror(file),
                                                    zip_error_code_zip(zip_file_get_error(file))));
        if (count == 0) break;
        target.append(buffer.data(), static_cast<std::size_t>(count));
        if (target.size() > MAX_LINK_TARGET_BYTES)
            return std::unexpected(extract_error(std::string(name) + ": link target too long"));
    }
    if (!is_valid_utf8(target)) return std::unexpected(extract_error(std::string(name) + ": link target is not UTF-8"));
    return {};
}

std::string archive_text(struct archive* archive)
{
    const char* text = archive_error_string(archive);
    return text ? text : "unreadable archive";
}

// The tar reader's codes for data of a bad format and for its other faults of the data, as its
// platform header defines them on Linux (the public header leaves them out).
constexpr int TAR_FORMAT_ERROR = EILSEQ;
constexpr int TAR_DATA_ERROR = -1;

// The tar reader's failure: a fault of the tar data itself, or anything else (memory, the bytes
// the gzip layer could not give, which it judges itself).
AppError tar_reader_error(struct archive* archive)
{
    int code = archive_errno(archive);
    bool content = code == TAR_FORMAT_ERROR || code == TAR_DATA_ERROR;
    return content ? extract_error(archive_text(archive)) : extract_io_error(archive_text(archive));
}

const char* first_of(const char* preferred, const char* fallback)
{
    return preferred ? preferred : fallback;
}

Result<void> unpack_tar_entry(struct archive* archive, struct archive_entry* entry, StagingWriter& writer)
{
    const char* raw = first_of(archive_entry_pathname(entry), archive_entry_pathname_utf8(entry));
    if (!raw) return {};
    auto parts = tar_entry_parts(archive_name_text(raw));
    if (!parts || parts->empty()) return {};

    if (const char* link = first_of(archive_entry_hardlink(entry), archive_entry_hardlink_utf8(entry))) {
        auto target = tar_entry_parts(archive_name_text(link));
        if (!target || target->empty()) return std::unexpected(extract_error(parts->back() + ": hard link out of the archive"));
        auto linked = writer.make_hard_link(*parts, *target);
        if (!linked) return std::unexpected(writer_error(linked.error()));
        return {};
    }

    switch (archive_entry_filetype(entry)) {
    case AE_IFDIR: {
        auto made = writer.make_folder(*parts);
        if (!made) return std::unexpected(writer_error(made.error()));
        return {};
    }
    case AE_IFLNK: {
        const char* target = first_of(archive_entry_symlink(entry), archive_entry_symlink_utf8(entry));
        auto made = writer.make_symlink(*parts, target ? target : "");
        if (!made) return std::unexpected(writer_error(made.error()));
        return {};
    }
    case AE_IFREG: break;
    default: return {};  // devices, pipes and sockets are never created
    }

    auto declared = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    auto begun = writer.begin_file(*parts, static_cast<unsigned>(archive_entry_perm(entry)), declared);
    if (!begun) return std::unexpected(writer_error(begun.error()));
    std::uint64_t position = 0;
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int status = archive_read_data_block(archive, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return std::unexpected(tar_reader_error(archive));
        if (offset < 0 || static_cast<std::uint64_t>(offset) < position)
            return std::unexpected(extract_error(parts->back() + ": blocks out of order"));
        if (static_cast<std::uint64_t>(offset) > position) {
            auto skipped = writer.skip_hole(static_cast<std::uint64_t>(offset) - position);
            if (!skipped) return std::unexpected(writer_error(skipped.error()));
            position = static_cast<std::uint64_t>(offset);
        }
        auto written = writer.write(block, size);
        if (!written) return std::unexpected(writer_error(written.error()));
        position += size;
    }
    // A sparse file may end in a hole.
    if (declared > position) {
        auto skipped = writer.skip_hole(declared - position);
        if (!skipped) return std::unexpected(writer_error(skipped.error()));
    }
    auto ended = writer.end_file();
    if (!ended) return std::unexpected(writer_error(ended.error()));
    return {};
}

// The gzip layer, read here rather than by the archive reader: that one stops at the tar's end
// and never reaches the gzip trailer, so damaged data in a member would unpack without an error.
// Inflating runs ahead on a thread of its own, so it overlaps the writing and hashing of files.
class GzipSource {
public:
    explicit GzipSource(int descriptor) : descriptor_(descriptor), input_(GZIP_INPUT_BYTES)
    {
        for (auto& piece : pieces_) piece.bytes.resize(PIECE_BYTES);
        // 16 + 15: a gzip wrapper, whose checksum and length zlib checks at the member's end.
        ready_ = inflateInit2(&stream_, 16 + 15) == Z_OK;
        if (!ready_) {
            error_ = "out of memory";
            answered_failure_ = true;
            return;
        }
        inflater_ = std::thread([this] { inflate_ahead(); });
    }
    ~GzipSource()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (inflater_.joinable()) inflater_.join();
        if (ready_) inflateEnd(&stream_);
    }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    // The next decompressed bytes: their count, 0 at the end of the last member, -1 on an error.
    // The block stays valid until the next call.
    la_ssize_t next(const void** block)
    {
        if (!ready_) return -1;
        std::unique_lock lock(mutex_);
        if (holding_) {
            // The reader is done with the block handed out last: its piece is free again.
            ++consumed_;
            holding_ = false;
            changed_.notify_all();
        }
        changed_.wait(lock, [&] { return produced_ > consumed_ || ended_; });
        if (produced_ == consumed_) {
            answered_failure_ = outcome_ < 0;
            return outcome_;
        }
        const Piece& piece = pieces_[consumed_ % PIECE_COUNT];
        holding_ = true;
        *block = piece.bytes.data();
        return static_cast<la_ssize_t>(piece.size);
    }

    // Reads what follows the tar's end, so the trailer of the last member is checked too.
    Result<void> finish()
    {
        const void* block = nullptr;
        for (;;) {
            auto count = next(&block);
            if (count == 0) return {};
            if (count < 0) return std::unexpected(failure());
        }
    }

    // Whether next() answered a failure; the reader then takes failure() in place of its own.
    bool answered_failure() const { return answered_failure_; }

    // The failure next() answered: "bad_archive" only when the gzip data itself is bad.
    AppError failure() const { return data_failed_ ? extract_error(error_) : extract_io_error(error_); }

    // Read by the reader only after next() answered -1.
    const std::string& error() const { return error_; }

private:
    // The reader holds one piece while the others fill. Small pieces keep the memory low; a
    // hand-over costs far less than inflating a piece.
    static constexpr std::size_t PIECE_COUNT = 4;
    static constexpr std::size_t PIECE_BYTES = 128 * 1024;
    static constexpr std::size_t GZIP_INPUT_BYTES = 256 * 1024;
    struct Piece {
        std::vector<Bytef> bytes;
        std::size_t size = 0;
    };

    void inflate_ahead()
    {
        for (;;) {
            std::size_t slot = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || produced_ - consumed_ < PIECE_COUNT; });
                if (stopping_) return;
                slot = produced_ % PIECE_COUNT;
            }
            Piece& piece = pieces_[slot];
            la_ssize_t count = inflate_into(piece.bytes);
            std::lock_guard lock(mutex_);
            if (count > 0) {
                piece.size = static_cast<std::size_t>(count);
                ++produced_;
            } else {
                outcome_ = count;
                ended_ = true;
            }
            changed_.notify_all();
            if (ended_) return;
        }
    }

    // Inflates the next bytes into `output`: their count, 0 at the end of the last member, -1 on
    // an error.
    la_ssize_t inflate_into(std::vector<Bytef>& output)
    {
        for (;;) {
            if (member_ended_) {
                // Zero padding may follow the last member; anything else is the next member.
                while (stream_.avail_in > 0 && *stream_.next_in == 0) {
                    ++stream_.next_in;
                    --stream_.avail_in;
                }
                if (stream_.avail_in == 0) {
                    if (!fill()) return -1;
                    if (stream_.avail_in == 0) return 0;
                    continue;
                }
                inflateReset(&stream_);
                member_ended_ = false;
            }
            if (stream_.avail_in == 0 && !at_file_end_ && !fill()) return -1;
            stream_.next_out = output.data();
            stream_.avail_out = static_cast<uInt>(output.size());
            int status = inflate(&stream_, Z_NO_FLUSH);
            auto produced = output.size() - stream_.avail_out;
            if (status == Z_STREAM_END) {
                member_ended_ = true;
            } else if (status != Z_OK && status != Z_BUF_ERROR) {
                error_ = stream_.msg ? stream_.msg : status == Z_MEM_ERROR ? "out of memory" : "invalid gzip data";
                data_failed_ = status == Z_DATA_ERROR || status == Z_NEED_DICT;
                return -1;
            }
            if (produced > 0) return static_cast<la_ssize_t>(produced);
            if (!member_ended_ && at_file_end_ && stream_.avail_in == 0) {
                error_ = "truncated gzip input";
                data_failed_ = true;
                return -1;
            }
        }
    }

    bool fill()
    {
        for (;;) {
            auto count = ::read(descriptor_, input_.data(), input_.size());
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                error_ = std::strerror(errno);
                return false;
            }
            at_file_end_ = count == 0;
            stream_.next_in = input_.data();
            stream_.avail_in = static_cast<uInt>(count);
            return true;
        }
    }

    int descriptor_;
    // Used by the inflating thread only, until it has ended.
    std::vector<Bytef> input_;
    z_stream stream_{};
    bool member_ended_ = false;
    bool at_file_end_ = false;
    std::string error_;
    // The gzip data is bad (not a failure to read it, or of memory).
    bool data_failed_ = false;
    bool ready_ = false;

    std::array<Piece, PIECE_COUNT> pieces_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Pieces filled and given back so far; the ones between are ready or held by the reader.
    std::uint64_t produced_ = 0;
    std::uint64_t consumed_ = 0;
    bool holding_ = false;
    bool ended_ = false;
    bool answered_failure_ = false;  // the reader's
    la_ssize_t outcome_ = 0;
    bool stopping_ = false;
    std::thread inflater_;
};

la_ssize_t read_gzip(struct archive* archive, void* source, const void** block)
{
    auto* gzip = static_cast<GzipSource*>(source);
    auto count = gzip->next(block);
    if (count < 0) archive_set_error(archive, EIO, "%s", gzip->error().c_str());
    return count;
}

}  // namespace

AppError staging_write_error(const WriteFailure& failure)
{
    return failure.stage == WriteStage::Create && !failure.disk_cannot_hold ? io_app_error(failure.text)
                                                                            : writer_error(failure);
}

namespace {

// What is done with each entry of a tar archive as it is read.
using TarVisit = std::function<Result<void>(struct archive* archive, struct archive_entry* entry)>;

Result<void> read_tar_entries(struct archive* archive, GzipSource& gzip, const TarVisit& visit)
{
    archive_read_support_format_tar(archive);
    // Opening reads the first bytes already.
    if (archive_read_open(archive, &gzip, nullptr, read_gzip, nullptr) != ARCHIVE_OK)
        return std::unexpected(tar_reader_error(archive));
    for (;;) {
        struct archive_entry* entry = nullptr;
        int status = archive_read_next_header(archive, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return std::unexpected(tar_reader_error(archive));
        if (auto visited = visit(archive, entry); !visited) return visited;
    }
    return gzip.finish();
}

Result<void> read_tar_gz(int descriptor, const TarVisit& visit)
{
    // Only gzip and tar: no other filter or format gets near downloaded bytes. The archive is
    // freed before the source it reads from.
    GzipSource gzip(descriptor);
    std::unique_ptr<struct archive, ArchiveCloser> archive(archive_read_new());
    if (!archive) return std::unexpected(extract_io_error("out of memory"));
    auto outcome = read_tar_entries(archive.get(), gzip, visit);
    // The tar reader only passes on what the gzip layer failed at; that layer knows whether
    // the data was bad or could not be read.
    if (!outcome && gzip.answered_failure()) return std::unexpected(gzip.failure());
    return outcome;
}

}  // namespace

namespace {

// Paths of an archive met one by one, for what a disk may be unable to hold.
class Surveyor {
public:
    Surveyor(const OnePathOnDisk& one_path, const NameOnDisk& name_on_disk)
        : one_path_(one_path), name_on_disk_(name_on_disk)
    {
    }

    Result<void> note(const std::vector<std::string>& parts, bool link, bool folder)
    {
        if (link && !survey_.link) survey_.link = joined(parts, parts.size());
        for (const auto& name : parts) {
            if (!name_on_disk_ || survey_.refused_name) break;
            auto refused = name_on_disk_(name);
            if (!refused) return std::unexpected(refused.error());
            if (*refused) survey_.refused_name = std::pair(joined(parts, parts.size()), **refused);
        }
        note_spellings(parts, folder);
        return {};
    }

    ArchiveSurvey take() { return std::move(survey_); }

private:
    void note_spellings(const std::vector<std::string>& parts, bool folder)
    {
        if (!one_path_ || survey_.paths_on_one_name) return;
        std::string exact, group;
        for (std::size_t count = 1; count <= parts.size(); ++count) {
            exact += (count > 1 ? "/" : "") + parts[count - 1];
            group += (count > 1 ? "/" : "") + spelling_group(parts[count - 1]);
            bool is_folder = count < parts.size() || folder;
            auto& spellings = spellings_[group];
            if (std::any_of(spellings.begin(), spellings.end(), [&](const auto& met) { return met.first == exact; }))
                continue;
            // Folders of one name merge into one; a file can share its name with nothing.
            for (const auto& [met, met_folder] : spellings) {
                if (met_folder && is_folder) continue;
                if (one_path_(met, exact)) {
                    survey_.paths_on_one_name = std::pair(met, exact);
                    return;
                }
            }
            spellings.emplace_back(exact, is_folder);
        }
    }

    static std::string joined(const std::vector<std::string>& parts, std::size_t count)
    {
        std::string text;
        for (std::size_t index = 0; index < count; ++index) text += (index ? "/" : "") + parts[index];
        return text;
    }

    const OnePathOnDisk& one_path_;
    const NameOnDisk& name_on_disk_;
    ArchiveSurvey survey_;
    // Each path and folder met, by its spelling group: its spellings, and whether each is a folder.
    std::map<std::string, std::vector<std::pair<std::string, bool>>> spellings_;
};

Result<void> survey_tar_entry(struct archive_entry* entry, Surveyor& surveyor)
{
    const char* raw = first_of(archive_entry_pathname(entry), archive_entry_pathname_utf8(entry));
    auto parts = raw ? tar_entry_parts(archive_name_text(raw)) : std::nullopt;
    bool hard = first_of(archive_entry_hardlink(entry), archive_entry_hardlink_utf8(entry)) != nullptr;
    auto type = archive_entry_filetype(entry);
    bool made = hard || type == AE_IFDIR || type == AE_IFLNK || type == AE_IFREG;
    if (!parts || parts->empty() || !made) return {};
    return surveyor.note(*parts, !hard && type == AE_IFLNK, !hard && type == AE_IFDIR);
}

}  // namespace

Result<ArchiveSurvey> survey_archive(const fs::path& part, bool tar, const OnePathOnDisk& one_path,
                                     const NameOnDisk& name_on_disk)
{
    auto descriptor = open_part(part);
    if (!descriptor) return std::unexpected(descriptor.error());
    Surveyor surveyor(one_path, name_on_disk);
    if (tar) {
        auto outcome = read_tar_gz(*descriptor, [&](struct archive*, struct archive_entry* entry) {
            return survey_tar_entry(entry, surveyor);
        });
        ::close(*descriptor);
        if (!outcome) return std::unexpected(outcome.error());
        return surveyor.take();
    }
    auto archive = open_zip(*descriptor);
    if (!archive) return std::unexpected(archive.error());
    zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        const char* raw = zip_get_name(archive->get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
        std::string name = archive_name_text(raw ? raw : "");
        auto parts = zip_enclosed_parts(name);
        if (!parts || parts->empty()) continue;
        if (auto noted = surveyor.note(*parts, false, name.back() == '/' || name.back() == '\\'); !noted)
            return std::unexpected(noted.error());
    }
    return surveyor.take();
}

Result<void> extract_tar_gz(const fs::path& part, StagingWriter& writer)
{
    auto descriptor = open_part(part);
    if (!descriptor) return std::unexpected(descriptor.error());
    // The inflating thread reads the descriptor until its source is gone, on every path out:
    // the descriptor closes only after, so its number is never read once reused.
    auto outcome = read_tar_gz(*descriptor, [&](struct archive* archive, struct archive_entry* entry) {
        return unpack_tar_entry(archive, entry, writer);
    });
    ::close(*descriptor);
    return outcome;
}

Result<void> extract_zip(const fs::path& part, StagingWriter& writer)
{
    auto descriptor = open_part(part);
    if (!descriptor) return std::unexpected(descriptor.error());
    auto archive = open_zip(*descriptor);
    if (!archive) return std::unexpected(archive.error());
    std::vector<char> buffer(READ_BUFFER_BYTES);
    zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        auto entry_index = static_cast<zip_uint64_t>(index);
        std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive->get(), entry_index, 0));
        if (!file) {
            zip_error_t* error = zip_get_error(archive->get());
            return std::unexpected(zip_reader_error(zip_error_strerror(error), zip_error_code_zip(error)));
        }

        const char* raw = zip_get_name(archive->get(), entry_index, ZIP_FL_ENC_RAW);
        std::string name = archive_name_text(raw ? raw : "");
        auto parts = zip_enclosed_parts(name);
        if (!parts || parts->empty()) continue;

        if (name.back() == '/' || name.back() == '\\') {
            auto made = writer.make_folder(*parts);
            if (!made) return std::unexpected(staging_write_error(made.error()));
            continue;
        }
        if (parts->size() > 1) {
            auto made = writer.make_folder(std::span<const std::string>(*parts).first(parts->size() - 1));
            if (!made) return std::unexpected(staging_write_error(made.error()));
        }
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        unsigned unix_mode = 0;
        if (zip_file_get_external_attributes(archive->get(), entry_index, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX)
            unix_mode = attributes >> 16;
        unsigned type = unix_mode & S_IFMT;
        if (type == S_IFLNK) {
            // Links are not created from zip archives; only their text is checked.
            auto checked = check_zip_link(file.get(), name, buffer);
            if (!checked) return checked;
            continue;
        }
        if (type == S_IFIFO || type == S_IFCHR || type == S_IFBLK || type == S_IFSOCK) continue;

        zip_stat_t stat;
        zip_stat_init(&stat);
        std::optional<std::uint64_t> declared;
        if (zip_stat_index(archive->get(), entry_index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) declared = stat.size;
        unsigned mode = 0644 | (unix_mode & 0111);
        auto copied = copy_zip_entry(file.get(), name, *parts, mode, declared, writer, buffer);
        if (!copied) return copied;
    }
    return {};
}

Result<UnpackedSize> archive_unpacked_size(const fs::path& part, bool tar)
{
    auto descriptor = open_part(part);
    if (!descriptor) return std::unexpected(descriptor.error());
    UnpackedSize size;
    if (tar) {
        auto outcome = read_tar_gz(*descriptor, [&](struct archive*, struct archive_entry* entry) -> Result<void> {
            ++size.entries;
            if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size_is_set(entry))
                size.bytes += static_cast<std::uint64_t>(archive_entry_size(entry));
            return {};
        });
        ::close(*descriptor);
        if (!outcome) return std::unexpected(outcome.error());
        return size;
    }
    auto archive = open_zip(*descriptor);
    if (!archive) return std::unexpected(archive.error());
    zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        ++size.entries;
        if (zip_stat_index(archive->get(), static_cast<zip_uint64_t>(index), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE))
            size.bytes += stat.size;
    }
    return size;
}

}  // namespace tolvane
