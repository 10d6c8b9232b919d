/*
 * Keeps each path's size and SHA-256 digest in a map sorted by path_order_key. Once the estimated
 * memory passes the limit, the whole map is written as one sorted run to an unnamed temporary file
 * and emptied. After the first spill, forgetting a path stores an empty entry, which hides any
 * older run's digest for that path. in_path_order returns a Merge that moves forward through
 * memory and through every run together. Lookups therefore have to come in ascending path order;
 * memory wins, then newer runs. When no temporary file can be made, everything stays in memory.
 */
#include "installer/held_digests.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "state/file_io.h"

namespace tolvane {

namespace {

// What one held digest takes besides its key: the map's node and the digest's text.
constexpr std::uint64_t HELD_OVERHEAD_BYTES = 192;
// A run record is a 4-byte key length, the key, an 8-byte size, a flag byte and these 32 bytes,
// zeros when there is no digest.
constexpr std::size_t DIGEST_BYTES = 32;
// A run's record besides its key: key length, size, whether it holds a digest, the digest.
constexpr std::size_t RECORD_FIXED_BYTES = 4 + 8 + 1 + DIGEST_BYTES;
// Each cursor reads at least this much at once; spill writes in batches of about RUN_WRITE_BYTES.
constexpr std::size_t RUN_READ_BYTES = 64 * 1024;
constexpr std::size_t RUN_WRITE_BYTES = 256 * 1024;

// Writes the number least significant byte first; e.g. 258 in 4 bytes gives 02 01 00 00.
void put_number(std::string& out, std::uint64_t value, int bytes)
{
    for (int index = 0; index < bytes; ++index) out.push_back(static_cast<char>((value >> (8 * index)) & 0xff));
}

// Rebuilds put_number's output by starting from the last byte and shifting each earlier byte in
// below it.
std::uint64_t get_number(const char* in, int bytes)
{
    std::uint64_t value = 0;
    for (int index = bytes - 1; index >= 0; --index)
        value = (value << 8) | static_cast<unsigned char>(in[index]);
    return value;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Only lower-case digits count, so upper-case text is not taken for a digest.
    return -1;
}

// The digest's 32 bytes, or nothing when its text is not 64 lower-case hex digits.
std::optional<std::array<char, DIGEST_BYTES>> digest_bytes(const std::string& hex)
{
    if (hex.size() != 2 * DIGEST_BYTES) return std::nullopt;
    std::array<char, DIGEST_BYTES> bytes{};
    for (std::size_t index = 0; index < DIGEST_BYTES; ++index) {
        int high = hex_value(hex[2 * index]);
        int low = hex_value(hex[2 * index + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example, "a0" gives 10 * 16 + 0 = 160.
        bytes[index] = static_cast<char>(high * 16 + low);
    }
    return bytes;
}

std::string digest_hex(const char* bytes)
{
    // This is the inverse of digest_bytes, so a digest read back from a run compares equal to the
    // text that was stored.
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * DIGEST_BYTES);
    for (std::size_t index = 0; index < DIGEST_BYTES; ++index) {
        auto byte = static_cast<unsigned char>(bytes[index]);
        hex.push_back(DIGITS[byte >> 4]);
        hex.push_back(DIGITS[byte & 15]);
    }
    return hex;
}

}  // namespace

HeldDigests::HeldDigests(int spill_folder, std::uint64_t most_held_bytes)
    : spill_folder_(spill_folder >= 0 ? ::fcntl(spill_folder, F_DUPFD_CLOEXEC, 0) : -1),
      most_held_bytes_(most_held_bytes)
{
}

HeldDigests::~HeldDigests()
{
    if (spill_file_ >= 0) ::close(spill_file_);
    if (spill_folder_ >= 0) ::close(spill_folder_);
}

std::expected<void, std::string> HeldDigests::add(std::string_view relative, const KnownDigest& digest)
{
    // A digest that is not one (a caller's own text) is never written to a run, only kept.
    if (!digest_bytes(digest.sha256_hex) && !runs_.empty()) return forget(relative);
    return keep(relative, Held{digest.size, digest.sha256_hex});
}

std::expected<void, std::string> HeldDigests::forget(std::string_view relative)
{
    // Before anything was spilled, forgetting is dropping.
    if (runs_.empty()) {
        if (auto found = held_.find(path_order_key(relative)); found != held_.end()) {
            // This takes back exactly what keep added for the key.
            held_bytes_ -= HELD_OVERHEAD_BYTES + found->first.size();
            held_.erase(found);
        }
        return {};
    }
    // The empty entry overrides an older run's digest; Merge::find reports nothing for it.
    return keep(relative, Held{});
}

std::expected<void, std::string> HeldDigests::keep(std::string_view relative, Held held)
{
    std::string key = path_order_key(relative);
    auto [place, added] = held_.try_emplace(std::move(key));
    // Only a new key adds to the estimate; replacing an entry leaves it unchanged, because the
    // digest text is counted in the overhead.
    if (added) held_bytes_ += HELD_OVERHEAD_BYTES + place->first.size();
    place->second = std::move(held);
    // Once no spill file could be made, spilling is not tried again.
    if (held_bytes_ <= most_held_bytes_ || spill_unavailable_) return {};
    return spill();
}

std::optional<KnownDigest> HeldDigests::find_in_memory(std::string_view relative) const
{
    auto found = held_.find(path_order_key(relative));
    if (found == held_.end() || found->second.sha256_hex.empty()) return std::nullopt;
    return KnownDigest{found->second.size, found->second.sha256_hex};
}

std::expected<void, std::string> HeldDigests::spill()
{
    if (spill_file_ < 0) {
        // O_TMPFILE makes a file with no name in the folder, readable only by its owner, that goes
        // away when closed.
        if (spill_folder_ >= 0) spill_file_ = ::openat(spill_folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (spill_file_ < 0) {
            // No unnamed files here: the digests stay in memory, as they always could.
            spill_unavailable_ = true;
            return {};
        }
    }
    // Runs lie back to back, so this one starts where the previous runs' bytes end.
    Run run{spilled_bytes_, 0};
    std::string pending;
    // The reserve leaves room for a full batch plus one more record before the batch is flushed.
    pending.reserve(RUN_WRITE_BYTES + RECORD_FIXED_BYTES + 4096);
    auto write_pending = [&]() -> std::expected<void, std::string> {
        if (auto written = write_to_descriptor(spill_file_, pending); !written)
            return std::unexpected(std::string("the list of digests: ") + std::strerror(written.error()));
        run.bytes += pending.size();
        pending.clear();
        return {};
    };
    for (const auto& [key, held] : held_) {
        auto bytes = digest_bytes(held.sha256_hex);
        put_number(pending, key.size(), 4);
        pending += key;
        put_number(pending, held.size, 8);
        // Empty entries, and text that isn't a digest kept before the first spill, get flag 0 and
        // 32 zero bytes.
        pending.push_back(bytes ? '\1' : '\0');
        if (bytes)
            pending.append(bytes->data(), bytes->size());
        else
            pending.append(DIGEST_BYTES, '\0');
        if (pending.size() >= RUN_WRITE_BYTES)
            if (auto written = write_pending(); !written) return written;
    }
    if (auto written = write_pending(); !written) return written;
    // The run is recorded and memory cleared only after every write has succeeded; on an error the
    // map stays as it was.
    runs_.push_back(run);
    spilled_bytes_ += run.bytes;
    held_.clear();
    held_bytes_ = 0;
    return {};
}

// Walks the runs and the digests still in memory side by side, each in path order.
class HeldDigests::Merge : public KnownDigestSource {
public:
    // One cursor per run, kept in the order the runs were written, which is the reverse of the
    // order in which find looks at them.
    explicit Merge(const HeldDigests& digests) : digests_(digests), in_memory_(digests.held_.begin())
    {
        for (const Run& run : digests.runs_) cursors_.push_back(Cursor{run.offset, run.offset + run.bytes});
    }

    std::optional<KnownDigest> find(std::string_view relative) override
    {
        if (broken_) return std::nullopt;
        std::string key = path_order_key(relative);
        // The newest word on a path wins: memory, then the runs from the last written.
        std::optional<Held> newest;
        while (in_memory_ != digests_.held_.end() && in_memory_->first < key) ++in_memory_;
        if (in_memory_ != digests_.held_.end() && in_memory_->first == key) newest = in_memory_->second;
        // Runs are read from newest to oldest, and every cursor advances even after a match so
        // each stays in step for later lookups.
        for (auto cursor = cursors_.rbegin(); cursor != cursors_.rend(); ++cursor) {
            if (!advance_to(*cursor, key)) {
                // An unreadable run could hide a newer word on any path: nothing is trusted.
                broken_ = true;
                return std::nullopt;
            }
            if (!newest && cursor->current && cursor->current->first == key) newest = cursor->current->second;
        }
        // An empty digest means the path was forgotten or never had a digest.
        if (!newest || newest->sha256_hex.empty()) return std::nullopt;
        return KnownDigest{newest->size, std::move(newest->sha256_hex)};
    }

private:
    struct Cursor {
        std::uint64_t next;  // file offset of the next unread byte
        std::uint64_t end;
        std::string buffer;
        std::size_t used = 0;
        std::optional<std::pair<std::string, Held>> current;
        bool started = false;
    };

    // Makes `need` unread bytes available in the buffer; false on a read error or a short run.
    bool fill(Cursor& cursor, std::size_t need)
    {
        // Enough unread bytes are already buffered, so nothing is read.
        if (cursor.buffer.size() - cursor.used >= need) return true;
        // Bytes already consumed are dropped first, so the buffer holds only unread bytes from
        // index 0.
        cursor.buffer.erase(0, cursor.used);
        cursor.used = 0;
        while (cursor.buffer.size() < need) {
            std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::max(RUN_READ_BYTES, need), cursor.end - cursor.next));
            // The run ended before `need` bytes came, meaning the record is cut short.
            if (want == 0) return false;
            std::size_t had = cursor.buffer.size();
            cursor.buffer.resize(had + want);
            ssize_t count = ::pread(digests_.spill_file_, cursor.buffer.data() + had, want,
                                    static_cast<off_t>(cursor.next));
            if (count < 0 && errno == EINTR) {
                cursor.buffer.resize(had);
                continue;
            }
            // Zero means the file is shorter than the run was recorded to be; both that and an
            // error fail the read.
            if (count <= 0) return false;
            cursor.buffer.resize(had + static_cast<std::size_t>(count));
            cursor.next += static_cast<std::uint64_t>(count);
        }
        return true;
    }

    // Reads the cursor's next record into `current`, or clears it at the run's end.
    bool read_record(Cursor& cursor)
    {
        cursor.current.reset();
        // Nothing buffered and nothing left in the file means the run is done: `current` stays
        // empty and the read succeeds.
        if (cursor.used == cursor.buffer.size() && cursor.next == cursor.end) return true;
        if (!fill(cursor, 4)) return false;
        auto key_bytes = static_cast<std::size_t>(get_number(cursor.buffer.data() + cursor.used, 4));
        // RECORD_FIXED_BYTES already includes the 4 length bytes, so a whole record is key_bytes +
        // 45; e.g. a 10-byte key gives 55 bytes.
        if (!fill(cursor, 4 + key_bytes + RECORD_FIXED_BYTES - 4)) return false;
        const char* at = cursor.buffer.data() + cursor.used + 4;
        Held held;
        std::string key(at, key_bytes);
        at += key_bytes;
        held.size = get_number(at, 8);
        // `at[8]` is the flag byte after the 8-byte size; the digest follows at offset 9.
        if (at[8] == '\1') held.sha256_hex = digest_hex(at + 9);
        cursor.used += 4 + key_bytes + RECORD_FIXED_BYTES - 4;
        cursor.current.emplace(std::move(key), std::move(held));
        return true;
    }

    bool advance_to(Cursor& cursor, const std::string& key)
    {
        // The first record is read on the first lookup, so building a Merge reads nothing from the
        // file.
        if (!cursor.started) {
            cursor.started = true;
            if (!read_record(cursor)) return false;
        }
        // This stops at the first key not below the one sought and leaves it current for this
        // lookup and the ones after.
        while (cursor.current && cursor.current->first < key)
            if (!read_record(cursor)) return false;
        return true;
    }

    const HeldDigests& digests_;
    std::map<std::string, Held, std::less<>>::const_iterator in_memory_;
    std::vector<Cursor> cursors_;
    bool broken_ = false;
};

std::unique_ptr<KnownDigestSource> HeldDigests::in_path_order() const
{
    // The Merge refers to this object's map and spill file, so this object must outlive it.
    return std::make_unique<Merge>(*this);
}

}  // namespace tolvane
