/*
 * Builds, writes and reads the file lists of game folders, and walks folders in one fixed path
 * order, the order in which a path's parts are compared one by one. A walk of a staging folder
 * turns each regular file and link into an entry, taking a digest from a known source when the
 * size still matches and otherwise hashing the file. Entries go either into an in-memory manifest
 * or, one by one, into a compact JSON file through a buffered writer. Reading streams the file
 * through a SAX reader in fixed memory and hands each entry to a visitor. ListedPaths reads list
 * files for membership questions and merged output in path order. It streams a list that an exact
 * compact reader found sorted and otherwise reads the whole list and sorts its keys.
 */
#include "installer/manifest.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <iterator>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/disk/folder_chain.h"
#include "installer/sorted_names.h"
#include "state/file_io.h"
#include "state/json_text.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

// Size of the read buffer FileHasher allocates, once, at its first hashed file; a single hasher
// reuses it for every later file.
constexpr std::size_t HASH_BUFFER_BYTES = 1024 * 1024;

// The parts of a path joined by NUL: byte order of these keys is the path order, since
// NUL sorts below every byte a part can hold.
std::string path_parts_key(const fs::path& path)
{
    // Example: "a/b" gives "a\0b" and "a.b" stays "a.b". Since NUL sorts below '.', "a/b" comes
    // first, whereas the raw text would put "a.b" first ('.' is below '/').
    std::string key;
    bool first = true;
    for (const auto& part : path) {
        const std::string& text = part.native();
        // Empty parts, such as the one a trailing slash leaves, are skipped, so "a/b/" and "a/b"
        // give the same key.
        if (text.empty()) continue;
        if (!first) key.push_back('\0');
        key += text;
        first = false;
    }
    return key;
}

void append_json_string(std::string& out, std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (char character : text) {
        // Compared as unsigned: char may be signed, and then bytes of 0x80 and up would test below
        // 0x20 and be escaped.
        auto byte = static_cast<unsigned char>(character);
        switch (character) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out.push_back(HEX[byte >> 4]);
                out.push_back(HEX[byte & 0x0F]);
            } else {
                out.push_back(character);
            }
        }
    }
    out.push_back('"');
}

// One read into the buffer, retried when interrupted: the count, 0 at the end, -1 on an error.
ssize_t read_retrying(int descriptor, std::vector<char>& buffer)
{
    // Only EINTR repeats the read; any other error and the end of the file return at once.
    for (;;) {
        ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
        if (count >= 0 || errno != EINTR) return count;
    }
}


// Reads the manifest file as it streams past: the files list of an object or of a
// one-element array, each entry an object or a [p, s, h, l] array, repeated keys refused.
class ManifestSax final : public nlohmann::json_sax<json> {
public:
    // The visitor is held by reference and must outlive the reader; each completed entry is moved
    // into it when its container closes.
    explicit ManifestSax(const ManifestEntryVisitor& visit) : visit_(visit) {}

    // Set when the top object or array closes after passing its checks; parse_manifest_entries
    // accepts a parse only with this set.
    bool finished = false;

    bool null() override { return scalar(Scalar::Null, nullptr, 0); }
    bool boolean(bool) override { return scalar(Scalar::Other, nullptr, 0); }
    // A negative integer counts as Other, so a negative "s" is refused by take.
    bool number_integer(number_integer_t value) override
    {
        if (value >= 0) return scalar(Scalar::Unsigned, nullptr, static_cast<std::uint64_t>(value));
        return scalar(Scalar::Other, nullptr, 0);
    }
    bool number_unsigned(number_unsigned_t value) override { return scalar(Scalar::Unsigned, nullptr, value); }
    // Floats are refused as sizes too, so "s":1.0 fails even though its value is whole.
    bool number_float(number_float_t, const string_t&) override { return scalar(Scalar::Other, nullptr, 0); }
    bool string(string_t& value) override { return scalar(Scalar::Text, &value, 0); }
    // Binary values are refused outright.
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(Container::Object); }
    bool start_array(std::size_t) override { return open(Container::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override
    {
        Frame& frame = stack_.back();
        // Keys inside an ignored subtree are not examined.
        if (frame.where == Where::Skip) return true;
        // At the top, only "files" matters. A second "files" fails the whole parse, and any other
        // key's value is ignored.
        if (frame.where == Where::TopObject) {
            if (name == "files") {
                if (seen_files_) return false;
                seen_files_ = true;
                frame.pending = Field::Files;
            } else {
                frame.pending = Field::Skip;
            }
            return true;
        }
        // An entry object.
        static constexpr std::string_view KEYS[] = {"p", "s", "h", "l"};
        // The index order p, s, h, l matches the first four Field values, so the cast below picks
        // the field. For example, "s" has index 1, bit 2 and Field::Size; a second "s" finds bit 2
        // set and fails.
        for (std::size_t index = 0; index < 4; ++index) {
            if (name != KEYS[index]) continue;
            unsigned bit = 1u << index;
            if (frame.seen & bit) return false;
            frame.seen |= bit;
            frame.pending = static_cast<Field>(index);
            return true;
        }
        // An unknown key in an entry is ignored, along with its value.
        frame.pending = Field::Skip;
        return true;
    }

    // Returning false stops the parse, so sax_parse reports failure.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // What the innermost open container is. Skip stands for a whole ignored subtree, whose nesting
    // is counted in one frame's depth rather than in further frames.
    enum class Where { TopObject, TopArray, Files, EntryObject, EntryArray, Skip };
    // Which field the next value in an object goes to. The first four values double as array
    // positions in an entry array.
    enum class Field { Path, Size, Hash, Link, Files, Skip };
    enum class Container { Object, Array };
    enum class Scalar { Null, Text, Unsigned, Other };

    struct Frame {
        Where where;
        Field pending = Field::Skip;
        unsigned seen = 0;      // entry object: bits of p, s, h, l
        std::size_t count = 0;  // arrays: elements so far
        std::size_t depth = 0;  // skip: open containers
    };

    // The depth limit bounds only the frame stack; containers nested inside a skipped subtree
    // raise that frame's depth instead of pushing.
    bool open(Container container)
    {
        if (stack_.size() > static_cast<std::size_t>(MAX_JSON_DEPTH)) return false;
        if (stack_.empty()) {
            // The first container fixes the shape: an object with a "files" key, or an array
            // around the files array.
            stack_.push_back({container == Container::Object ? Where::TopObject : Where::TopArray});
            return true;
        }
        Frame& frame = stack_.back();
        switch (frame.where) {
        case Where::Skip: ++frame.depth; return true;
        case Where::TopObject:
            // The value of "files" must be an array. A scalar there is refused in scalar, because
            // pending is not Skip.
            if (frame.pending == Field::Files) {
                if (container != Container::Array) return false;
                stack_.push_back({Where::Files});
            } else {
                stack_.push_back({Where::Skip, Field::Skip, 0, 0, 1});
            }
            return true;
        // The top array holds exactly one element, the files array. A second element fails here,
        // and an empty top array fails at close.
        case Where::TopArray:
            if (container != Container::Array || frame.count++ != 0) return false;
            stack_.push_back({Where::Files});
            return true;
        case Where::Files:
            // Each container in the files array starts a fresh entry, so no field carries over
            // from the previous one.
            entry_ = FileEntry{};
            stack_.push_back({container == Container::Object ? Where::EntryObject : Where::EntryArray});
            return true;
        case Where::EntryObject:
            // Inside an entry, only an unknown key's value may be a container; a container for p,
            // s, h or l is refused.
            if (frame.pending != Field::Skip) return false;
            stack_.push_back({Where::Skip, Field::Skip, 0, 0, 1});
            return true;
        // Entry arrays hold only scalars.
        case Where::EntryArray: return false;
        }
        return false;
    }

    bool close()
    {
        Frame& frame = stack_.back();
        switch (frame.where) {
        case Where::Skip:
            // The Skip frame is popped only when the container that opened it closes, at depth 0.
            if (--frame.depth > 0) return true;
            break;
        case Where::TopObject:
            if (!seen_files_) return false;
            finished = true;
            break;
        case Where::TopArray:
            if (frame.count != 1) return false;
            finished = true;
            break;
        case Where::Files: break;
        case Where::EntryObject:
            // Bits 0 and 1 are p and s, so path and size are required and h and l are optional.
            if ((frame.seen & 0b11) != 0b11) return false;
            visit_(std::move(entry_));
            break;
        case Where::EntryArray:
            // An entry array needs at least path and size. For example, ["a",5] is accepted and
            // ["a"] is refused.
            if (frame.count < 2) return false;
            visit_(std::move(entry_));
            break;
        }
        stack_.pop_back();
        return true;
    }

    // Applies one scalar to the current entry. Path and hash must be strings and size an unsigned
    // integer. The link may also be null, which clears it. Values for Files and Skip are ignored.
    bool take(Field field, Scalar kind, string_t* text, std::uint64_t number)
    {
        FileEntry& entry = entry_;
        switch (field) {
        case Field::Path:
            if (kind != Scalar::Text) return false;
            entry.p = std::move(*text);
            return true;
        case Field::Size:
            if (kind != Scalar::Unsigned) return false;
            entry.s = number;
            return true;
        case Field::Hash:
            if (kind != Scalar::Text) return false;
            entry.h = std::move(*text);
            return true;
        case Field::Link:
            if (kind == Scalar::Null) {
                entry.l.reset();
                return true;
            }
            if (kind != Scalar::Text) return false;
            entry.l = std::move(*text);
            return true;
        case Field::Files:
        case Field::Skip: return true;
        }
        return false;
    }

    bool scalar(Scalar kind, string_t* text, std::uint64_t number)
    {
        if (stack_.empty()) return false;  // a bare value is no manifest
        Frame& frame = stack_.back();
        switch (frame.where) {
        case Where::Skip: return true;
        // A scalar at the top is accepted only for an ignored key, so "files":null fails.
        case Where::TopObject: return frame.pending == Field::Skip;
        case Where::TopArray:
        // Elements of the top array and of the files array must be containers.
        case Where::Files: return false;
        case Where::EntryObject: return take(frame.pending, kind, text, number);
        case Where::EntryArray:
            // A fifth element in an entry array is refused; positions 0 to 3 map to path, size,
            // hash and link.
            if (frame.count >= 4) return false;
            return take(static_cast<Field>(frame.count++), kind, text, number);
        }
        return false;
    }

    const ManifestEntryVisitor& visit_;
    FileEntry entry_;
    std::vector<Frame> stack_;
    bool seen_files_ = false;
};

// The manifest file's bytes as an input iterator, read through one buffer, so a file list of
// any length is parsed in fixed memory. A byte-order mark or a NUL byte (which the JSON reader
// would take for the end of the input) marks the text refused.
class ManifestFileBytes {
public:
    // The first buffer is read at construction, so begin() already points at the first byte, or is
    // at the end for an empty file.
    explicit ManifestFileBytes(int descriptor) : descriptor_(descriptor), buffer_(READ_BUFFER_BYTES) { fill(); }

    bool refused() const { return refused_; }

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        Iterator() = default;
        explicit Iterator(ManifestFileBytes* source) : source_(source) {}
        // Valid only when not at the end; the parser dereferences only before reaching end().
        const char& operator*() const { return source_->buffer_[source_->position_]; }
        Iterator& operator++()
        {
            source_->advance();
            return *this;
        }
        // Only "at the end or not" is ever asked; the end iterator has no source.
        bool operator==(const Iterator& other) const { return at_end() == other.at_end(); }
        bool operator!=(const Iterator& other) const { return !(*this == other); }

    private:
        // After a failed or empty read, filled_ is 0, so every iterator then compares equal to
        // end().
        bool at_end() const { return source_ == nullptr || source_->position_ >= source_->filled_; }
        ManifestFileBytes* source_ = nullptr;
    };

    Iterator begin() { return Iterator(this); }
    static Iterator end() { return Iterator(); }

private:
    static constexpr std::size_t READ_BUFFER_BYTES = 256 * 1024;

    // A refill happens only once the cursor passes the last filled byte; fill resets the cursor to
    // 0.
    void advance()
    {
        if (++position_ >= filled_) fill();
    }

    void fill()
    {
        position_ = 0;
        ssize_t count = read_retrying(descriptor_, buffer_);
        // A read error ends the input like the end of the file, and the parse may even succeed on
        // what came before. The refused flag is what callers check afterwards.
        if (count < 0) refused_ = true;
        filled_ = count > 0 ? static_cast<std::size_t>(count) : 0;
        std::string_view piece(buffer_.data(), filled_);
        // Checked on every buffer, so a NUL anywhere in the file refuses it. The byte-order mark
        // is checked only at the start of the first buffer.
        if (piece.find('\0') != std::string_view::npos) refused_ = true;
        if (first_fill_ && piece.starts_with("\xEF\xBB\xBF")) refused_ = true;
        first_fill_ = false;
    }

    int descriptor_;
    std::vector<char> buffer_;
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
    bool first_fill_ = true;
    bool refused_ = false;
};

// strict true makes any content after the top value fail; the last argument keeps JSON comments
// disallowed. Any exception from the parser, the reader or the visitor yields false. Entries
// already visited before a failure stay with the visitor.
template <typename Iterator>
bool parse_manifest_entries(Iterator begin, Iterator end, const ManifestEntryVisitor& visit)
{
    ManifestSax reader(visit);
    try {
        return json::sax_parse(begin, end, &reader, json::input_format_t::json, true, false) && reader.finished;
    } catch (const std::exception&) {
        return false;
    }
}


// ListWriter writes once its pending text reaches this size, so memory stays near this bound plus
// one entry.
constexpr std::size_t WRITE_BUFFER_BYTES = 256 * 1024;

// Key order p, s, then h only when not empty and l only when set; this is exactly the layout
// CompactListReader reads. For example, a file "a" of 12 bytes with no digest gives
// {"p":"a","s":12}.
void append_entry_json(std::string& out, const FileEntry& entry, bool first)
{
    if (!first) out.push_back(',');
    out += "{\"p\":";
    append_json_string(out, entry.p);
    out += ",\"s\":";
    out += std::to_string(entry.s);
    if (!entry.h.empty()) {
        out += ",\"h\":";
        append_json_string(out, entry.h);
    }
    if (entry.l) {
        out += ",\"l\":";
        append_json_string(out, *entry.l);
    }
    out.push_back('}');
}

// Whether finish calls fsync before close: write_listed_paths_file asks for it,
// write_manifest_file does not.
enum class Flush { No, Yes };

// Writes a file list's compact text to a descriptor entry by entry, in large writes, and closes
// it; the first failure's errno sticks.
class ListWriter {
public:
    // The list header sits in the pending text, so it goes out with the first write.
    explicit ListWriter(int descriptor) : descriptor_(descriptor), pending_("{\"files\":[") {}

    // Returns the first error seen, or 0. Callers stop adding at a non-zero value.
    int add(const FileEntry& entry)
    {
        append_entry_json(pending_, entry, first_);
        first_ = false;
        if (pending_.size() >= WRITE_BUFFER_BYTES) write_pending();
        return error_;
    }

    // Ends the list and closes the descriptor, flushing it to disk first when asked.
    int finish(Flush flush)
    {
        // The descriptor is closed even after an earlier error. The first error is kept; a close
        // error is reported only when nothing failed before.
        pending_ += "]}";
        write_pending();
        if (error_ == 0 && flush == Flush::Yes && ::fsync(descriptor_) != 0) error_ = errno;
        if (::close(descriptor_) != 0 && error_ == 0) error_ = errno;
        return error_;
    }

private:
    // After an error, pending text is dropped unwritten, so the buffer stays bounded while a
    // caller still adds.
    void write_pending()
    {
        if (error_ == 0)
            if (auto written = write_to_descriptor(descriptor_, pending_); !written) error_ = written.error();
        pending_.clear();
    }

    int descriptor_;
    std::string pending_;
    bool first_ = true;
    int error_ = 0;
};

std::string listed_path_text(std::string_view relative)
{
    // The listed text is made valid UTF-8 and uses only forward slashes; safe_relative_path later
    // splits on both kinds.
    std::string text = to_valid_utf8(relative);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// The manifest entry of a walked file or link.
Result<FileEntry> listed_entry(const WalkedEntry& walked, KnownDigestSource* known, FileHasher& hasher)
{
    FileEntry entry;
    entry.p = listed_path_text(walked.relative);
    // A link is listed with its target and no digest, and its target is never followed.
    if (S_ISLNK(walked.info.st_mode)) {
        // The buffer is the link's stat size plus PATH_MAX. A failed readlinkat lists an empty
        // target rather than failing the walk.
        std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(walked.info.st_size, 0)) + PATH_MAX);
        ssize_t length = ::readlinkat(walked.folder, walked.name, target.data(), target.size());
        entry.l = length < 0 ? std::string() : to_valid_utf8(std::string_view(target.data(), static_cast<std::size_t>(length)));
        return entry;
    }
    entry.s = static_cast<std::uint64_t>(walked.info.st_size);
    if (known) {
        // A known digest is reused only when its recorded size equals the file's current size.
        // Example: known at 100 bytes, now 120, so the file is read and hashed again.
        if (auto found = known->find(walked.relative); found && found->size == entry.s) {
            entry.h = std::move(found->sha256_hex);
            return entry;
        }
    }
    auto failed = [&walked](int error) {
        return std::unexpected(io_app_error(std::string(walked.relative) + ": " + std::generic_category().message(error)));
    };
    // O_NOFOLLOW makes the open fail if the name is now a link, and O_NONBLOCK keeps an open of a
    // FIFO from blocking.
    int descriptor = ::openat(walked.folder, walked.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return failed(errno);
    auto hashed = hasher.sha256_hex_of(descriptor);
    ::close(descriptor);
    // The error carries the file's relative path.
    if (!hashed) return failed(hashed.error().value());
    entry.h = std::move(*hashed);
    return entry;
}

// Digests looked up in a map, in any order.
class MapDigestSource : public KnownDigestSource {
public:
    // A null map means no digest is known, so every file is hashed.
    explicit MapDigestSource(const KnownDigests* known) : known_(known) {}
    std::optional<KnownDigest> find(std::string_view relative) override
    {
        if (!known_) return std::nullopt;
        auto found = known_->find(relative);
        if (found == known_->end()) return std::nullopt;
        return found->second;
    }

private:
    const KnownDigests* known_;
};

// Hands each file and link of the build to `take`, in path order.
Result<void> walk_build_files(const fs::path& staging, KnownDigestSource* known,
                              const std::function<Result<void>(FileEntry&&)>& take)
{
    // The callback's own error is kept here and ends the walk with Stop. An I/O error of the walk
    // itself is returned first.
    std::optional<AppError> failure;
    FileHasher hasher;
    auto walked = walk_in_path_order(staging, [&](const WalkedEntry& walked) {
        // Pipes, sockets and devices have no content to list; opening a pipe would block.
        if (!S_ISREG(walked.info.st_mode) && !S_ISLNK(walked.info.st_mode)) return WalkStep::Continue;
        // Only the launcher's own files at the top are left out: the relative path is compared
        // whole, so a copy in a subfolder is listed.
        if (is_game_folder_own_file(walked.relative)) return WalkStep::Continue;
        auto entry = listed_entry(walked, known, hasher);
        auto taken = entry ? take(std::move(*entry)) : Result<void>(std::unexpected(entry.error()));
        if (taken) return WalkStep::Continue;
        failure = taken.error();
        return WalkStep::Stop;
    });
    if (!walked) return walked;
    if (failure) return std::unexpected(*failure);
    return {};
}

// Walks the chain's current folder, whose sorted names are given; `relative` is its path and
// grows in place.
Result<WalkStep> walk_folder(FolderChain& chain, SortedNames& names, std::string& relative, const fs::path& top,
                             const WalkVisitor& visit)
{
    // Errors name the full path of the entry or folder being handled.
    auto failed = [&](int error) {
        return std::unexpected(io_app_error((top / relative).string() + ": " + std::generic_category().message(error)));
    };
    // Length of this folder's own relative path. Each name is appended after it and cut back for
    // the next. For example, with "a" and name "b" the path is "a/b", then "a" again. At the top,
    // kept is 0, so no leading slash appears.
    const std::size_t kept = relative.size();
    while (const std::string* next = names.next()) {
        const std::string& name = *next;
        relative.resize(kept);
        if (kept != 0) relative.push_back('/');
        relative += name;
        // The descriptor may change after a subfolder's walk, when the chain opened it again.
        int folder = chain.current();
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW reports a link as a link, so links are visited as entries and never
        // entered.
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since the folder was listed
            return failed(errno);
        }
        if (!S_ISDIR(info.st_mode)) {
            // The visitor gets the containing folder's descriptor and the bare name, so it can
            // open the entry relative to that folder.
            if (visit(WalkedEntry{relative, info, folder, name.c_str()}) == WalkStep::Stop) return WalkStep::Stop;
            continue;
        }
        // A folder is entered and listed before it is visited, so the visitor sees the parent
        // descriptor and the child count. Its contents are walked only when the answer is
        // Continue; Stop also ends the whole walk.
        if (auto entered = chain.enter(name); !entered) return failed(entered.error());
        auto child_names = SortedNames::read(chain.current());
        if (!child_names) return failed(child_names.error());
        WalkStep step = visit(WalkedEntry{relative, info, chain.parent(), name.c_str(), child_names->size()});
        Result<WalkStep> inner = step;
        if (step == WalkStep::Continue) inner = walk_folder(chain, *child_names, relative, top, visit);
        if (!inner || *inner == WalkStep::Stop) return inner;
        // Returning to this folder is needed before the next name, since names are looked up
        // relative to chain.current().
        if (auto left = chain.leave(); !left) return failed(left.error());
    }
    // The path is cut back before the listing error check, so an error names this folder.
    relative.resize(kept);
    if (names.failed() != 0) return failed(names.failed());
    return WalkStep::Continue;
}

// Reads ".tolvane-files.json" written in exactly the compact form of manifest_json_text, one
// entry at a time. Anything else (white space, other escapes, other key orders, invalid text)
// is "not compact": the full reader then decides.
class CompactListReader {
public:
    // Entry hands back one entry. End means the list closed and nothing follows. NotCompact means
    // anything else, including a read error.
    enum class Step { Entry, End, NotCompact };

    explicit CompactListReader(int descriptor) : descriptor_(descriptor), buffer_(READ_BUFFER_BYTES) {}

    // On the first call the exact header is required, and a ']' right after it means an empty
    // list. On later calls, ']' closes the list and ',' leads to the next entry.
    Step next(FileEntry& entry)
    {
        if (!started_) {
            started_ = true;
            if (!literal("{\"files\":[")) return Step::NotCompact;
            if (peek() == ']') return finish();
        } else {
            int separator = get();
            if (separator == ']') {
                // The bracket just read is still in the buffer, so stepping back one lets finish
                // match the whole closing text.
                --position_;
                return finish();
            }
            if (separator != ',') return Step::NotCompact;
        }
        entry = FileEntry{};
        // p and s come first, in that order, exactly as append_entry_json writes them.
        if (!literal("{\"p\":") || !text(entry.p) || !literal(",\"s\":") || !number(entry.s)) return Step::NotCompact;
        // Then "h" and "l", each when present, in this order.
        bool hash_allowed = true;
        for (;;) {
            int character = get();
            if (character == '}') return Step::Entry;
            if (character != ',' || get() != '"') return Step::NotCompact;
            int key = get();
            if (!literal("\":")) return Step::NotCompact;
            if (key == 'h' && hash_allowed) {
                if (!text(entry.h)) return Step::NotCompact;
                hash_allowed = false;
            } else if (key == 'l' && !entry.l) {
                entry.l.emplace();
                if (!text(*entry.l)) return Step::NotCompact;
                hash_allowed = false;
            } else {
                return Step::NotCompact;
            }
        }
    }

private:
    static constexpr std::size_t READ_BUFFER_BYTES = 256 * 1024;

    Step finish()
    {
        // Nothing may follow the closing text, not even a newline.
        if (!literal("]}") || get() != -1) return Step::NotCompact;
        return Step::End;
    }

    int peek()
    {
        // The end of the file and a read error both give -1.
        if (position_ >= filled_ && !fill()) return -1;
        return static_cast<unsigned char>(buffer_[position_]);
    }

    int get()
    {
        int character = peek();
        if (character >= 0) ++position_;
        return character;
    }

    bool fill()
    {
        position_ = 0;
        ssize_t count = read_retrying(descriptor_, buffer_);
        filled_ = count > 0 ? static_cast<std::size_t>(count) : 0;
        return count > 0;
    }

    bool literal(std::string_view expected)
    {
        for (char character : expected)
            if (get() != static_cast<unsigned char>(character)) return false;
        return true;
    }

    bool text(std::string& out)
    {
        if (get() != '"') return false;
        for (;;) {
            int character = get();
            // Bytes of 0x80 and up pass through raw; is_valid_utf8 checks the whole name at the
            // end.
            if (character < 0x20) return false;  // the end of the file, or a raw control character
            if (character == '"') break;
            if (character != '\\') {
                out.push_back(static_cast<char>(character));
                continue;
            }
            switch (get()) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                // The writer escapes only control characters this way.
                if (!literal("00")) return false;
                int high = hex_digit(get());
                int low = hex_digit(get());
                if (high < 0 || low < 0 || high > 1) return false;
                out.push_back(static_cast<char>(high * 16 + low));
                break;
            }
            default: return false;
            }
        }
        return is_valid_utf8(out);
    }

    static int hex_digit(int character)
    {
        if (character >= '0' && character <= '9') return character - '0';
        if (character >= 'a' && character <= 'f') return character - 'a' + 10;
        return -1;
    }

    // Digits only, with no sign and no leading zero: "0" is accepted and "01" is refused. The
    // overflow test with UINT64_MAX 18446744073709551615 and out 1844674407370955161 lets digit 5
    // through, which gives exactly the maximum. Digit 6 fails, since (max-6)/10 is
    // 1844674407370955160.
    bool number(std::uint64_t& out)
    {
        int character = get();
        if (character < '0' || character > '9') return false;
        out = static_cast<std::uint64_t>(character - '0');
        if (character == '0') return peek() < '0' || peek() > '9';
        while (peek() >= '0' && peek() <= '9') {
            auto digit = static_cast<std::uint64_t>(get() - '0');
            if (out > (UINT64_MAX - digit) / 10) return false;
            out = out * 10 + digit;
        }
        return true;
    }

    int descriptor_;
    std::vector<char> buffer_;
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
    bool started_ = false;
};

}  // namespace

// Builds both keys on every call; sort_by_path builds them once per path instead.
bool path_order_less(const fs::path& left, const fs::path& right)
{
    return path_parts_key(left) < path_parts_key(right);
}

void sort_by_path(std::vector<fs::path>& paths)
{
    // Each path's key is built once, paired with its index, so sorting does not rebuild keys per
    // comparison.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(paths.size());
    for (std::size_t index = 0; index < paths.size(); ++index) keys.emplace_back(path_parts_key(paths[index]), index);
    // Stable: paths with equal keys, such as "a/b" and "a/b/", keep their input order.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    std::vector<fs::path> sorted;
    sorted.reserve(paths.size());
    // The paths are moved out of the input, which is then replaced by the sorted copy.
    for (const auto& [key, index] : keys) sorted.push_back(std::move(paths[index]));
    paths = std::move(sorted);
}

std::optional<fs::path> safe_relative_path(std::string_view text)
{
    // Backslashes count as separators, so a leading backslash is refused like a leading slash.
    std::string slashed(text);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string_view rest = slashed;
    // A root (or a share, "//server") is absolute. A colon is an ordinary character of a name
    // here: "c:d" is a file the writer may have placed, so it must stay listed and checked.
    if (!rest.empty() && rest.front() == '/') return std::nullopt;

    fs::path kept;
    bool any = false;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        // Empty and "." parts are dropped, and any ".." refuses the whole text. For example,
        // "a\\.\\b//c" gives a/b/c, "a/../b" gives nothing, and "./" gives nothing because no part
        // is left.
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        kept /= fs::path(std::string(part));
        any = true;
    }
    if (!any) return std::nullopt;
    return kept;
}

// Drops the root's parts from the front of the path. If the root is no prefix, the whole path text
// is kept. For example, root "/g/" and path "/g/a/b" give "a/b", while root "/h" and path "/g/a"
// give "/g/a".
std::string relative_path_text(const fs::path& root, const fs::path& path)
{
    auto root_part = root.begin();
    auto path_part = path.begin();
    // Trailing empty parts ("dir/") do not count.
    auto root_end = root.end();
    if (root_part != root_end && std::prev(root_end)->empty()) --root_end;
    while (root_part != root_end && path_part != path.end() && *root_part == *path_part) {
        ++root_part;
        ++path_part;
    }
    std::string text;
    if (root_part != root_end) {
        text = path.native();
    } else {
        for (; path_part != path.end(); ++path_part) {
            if (path_part->empty()) continue;
            if (!text.empty()) text.push_back('/');
            text += path_part->native();
        }
    }
    text = to_valid_utf8(text);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// The context may be null when allocation fails; sha256_hex_of then answers not_enough_memory.
FileHasher::FileHasher() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {}

std::expected<std::string, std::error_code> FileHasher::sha256_hex(const fs::path& file)
{
    // Without O_NOFOLLOW a link here is followed to its target, unlike the walk's own open in
    // listed_entry.
    int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    auto digest = sha256_hex_of(descriptor);
    ::close(descriptor);
    return digest;
}

std::expected<std::string, std::error_code> FileHasher::sha256_hex_of(int descriptor)
{
    ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Taken at the first file read: a list whose digests are all known reads none.
    if (buffer_.empty()) buffer_.resize(HASH_BUFFER_BYTES);
    // The one context is reset by each init, so the hasher can be reused for many descriptors in
    // turn.
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    for (;;) {
        // Reads from the descriptor's current offset to the end. EINTR repeats the read, and any
        // other error ends the digest.
        ssize_t count = ::read(descriptor, buffer_.data(), buffer_.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        if (count == 0) break;
        EVP_DigestUpdate(context_.get(), buffer_.data(), static_cast<std::size_t>(count));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    // Lowercase hex of the 32-byte digest, 64 characters.
    return to_hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// A hasher of its own for one file, with its own buffer.
std::expected<std::string, std::error_code> file_sha256_hex(const fs::path& file)
{
    return FileHasher().sha256_hex(file);
}

Result<Manifest> build_manifest(const fs::path& staging, const KnownDigests* known)
{
    Manifest manifest;
    MapDigestSource source(known);
    // The whole list is held in memory, in path order.
    auto walked = walk_build_files(staging, &source, [&manifest](FileEntry&& entry) -> Result<void> {
        manifest.files.push_back(std::move(entry));
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return manifest;
}

Result<ManifestSummary> write_manifest_file(const fs::path& staging, const KnownDigests* known)
{
    // Adapts the map, or null for none, to the digest source the streaming writer takes.
    MapDigestSource source(known);
    return write_manifest_file(staging, source);
}

Result<ManifestSummary> write_manifest_file(const fs::path& staging, KnownDigestSource& known)
{
    auto shown = [&staging](int error) {
        return std::unexpected(io_app_error((staging / MANIFEST_FILE).string() + ": " +
                                            std::generic_category().message(error)));
    };
    int folder = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return shown(errno);
    // Written in place, not through a temporary: the staging folder is no game folder yet, and
    // no name of the build can collide with the file.
    // A placing list the build carried would tell a later placement that paths are the launcher's.
    for (const char* name : {MANIFEST_FILE, PLACING_FILE}) {
        // An old list or placing list is removed first; a missing one is fine.
        if (::unlinkat(folder, name, 0) == 0 || errno == ENOENT) continue;
        int error = errno;
        ::close(folder);
        return std::unexpected(io_app_error((staging / name).string() + ": " + std::generic_category().message(error)));
    }
    // O_EXCL with O_NOFOLLOW fails if anything took the name since the removal, rather than
    // writing through it.
    int descriptor = ::openat(folder, MANIFEST_FILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Saved before close, which may change errno.
    int open_error = errno;
    ::close(folder);
    if (descriptor < 0) return shown(open_error);

    ManifestSummary summary;
    ListWriter writer(descriptor);
    auto walked = walk_build_files(staging, &known, [&](FileEntry&& entry) -> Result<void> {
        // Bytes add every entry's size and entries counts all of them; files counts only entries
        // without a link.
        summary.bytes += entry.s;
        if (int error = writer.add(entry); error != 0) return shown(error);
        ++summary.entries;
        if (!entry.l) ++summary.files;
        return {};
    });
    // Called whether or not the walk succeeded, so the descriptor is always closed. A walk error
    // takes precedence over a write error.
    int write_error = writer.finish(Flush::No);
    if (!walked) return std::unexpected(walked.error());
    if (write_error != 0) return shown(write_error);
    return summary;
}

// The same text ListWriter writes for the same entries, built in memory.
std::string manifest_json_text(const Manifest& manifest)
{
    std::string out = "{\"files\":[";
    bool first = true;
    for (const auto& entry : manifest.files) {
        append_entry_json(out, entry, first);
        first = false;
    }
    out += "]}";
    return out;
}

std::optional<Manifest> parse_manifest_text(std::string_view text)
{
    // The same refusals ManifestFileBytes applies: a byte-order mark at the start or a NUL
    // anywhere.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
    Manifest manifest;
    if (!parse_manifest_entries(text.begin(), text.end(),
                                [&manifest](FileEntry&& entry) { manifest.files.push_back(std::move(entry)); }))
        return std::nullopt;
    return manifest;
}

namespace {

// Accepts only a regular file of at most MAX_MANIFEST_FILE_BYTES that parses fully with no refused
// bytes. Entries visited before a refusal have still reached the visitor.
bool read_list_entries(const fs::path& file, const ManifestEntryVisitor& visit)
{
    // Non-blocking open: a FIFO in the file's place must not hang the reader before the type check.
    int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) return false;
    struct stat info {};
    bool readable = ::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) &&
                    static_cast<std::uint64_t>(info.st_size) <= MAX_MANIFEST_FILE_BYTES;
    bool accepted = false;
    if (readable) {
        ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
        ManifestFileBytes bytes(descriptor);
        accepted = parse_manifest_entries(bytes.begin(), ManifestFileBytes::end(), visit) && !bytes.refused();
    }
    ::close(descriptor);
    return accepted;
}

}  // namespace

// Compares the relative text whole, so only the top-level copies count.
bool is_game_folder_own_file(std::string_view relative)
{
    return relative == ".tolvane.json" || relative == MANIFEST_FILE || relative == PLACING_FILE;
}

// True for an empty folder. Any other name, or one of the three names that is not a regular file,
// gives false, and so does a folder that cannot be opened or an entry that cannot be checked.
bool holds_nothing_but_game_folder_own_files(const fs::path& folder)
{
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return false;
    bool own = true;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        own = is_game_folder_own_file(name) && ::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISREG(info.st_mode);
        if (!own) break;
    }
    ::closedir(listing);
    return own;
}

bool read_manifest_entries(const fs::path& game_folder, const ManifestEntryVisitor& visit)
{
    return read_list_entries(game_folder / MANIFEST_FILE, visit);
}

// Any refusal discards the entries gathered so far.
std::optional<Manifest> read_manifest(const fs::path& game_folder)
{
    Manifest manifest;
    if (!read_manifest_entries(game_folder,
                               [&manifest](FileEntry&& entry) { manifest.files.push_back(std::move(entry)); }))
        return std::nullopt;
    return manifest;
}

// Only '/' becomes NUL, so the key equals path_parts_key only for text without doubled, leading or
// trailing slashes; safe_relative_path produces such text.
std::string path_order_key(std::string_view relative)
{
    std::string key(relative);
    std::replace(key.begin(), key.end(), '/', '\0');
    return key;
}

// The visitor sees entries in path order, each folder before its contents.
Result<void> walk_in_path_order(const fs::path& folder, const WalkVisitor& visit)
{
    int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return std::unexpected(io_app_error(folder.string() + ": " + std::generic_category().message(errno)));
    FolderChain chain(top);
    auto names = SortedNames::read(top);
    if (!names)
        return std::unexpected(io_app_error(folder.string() + ": " + std::generic_category().message(names.error())));
    std::string relative;
    auto walked = walk_folder(chain, *names, relative, folder, visit);
    if (!walked) return std::unexpected(walked.error());
    return {};
}

// The listed paths' order keys: read from the file as asked, or all of them, sorted.
struct ListedPaths::Source {
    int descriptor = -1;
    std::optional<CompactListReader> reader;
    std::vector<std::string> keys;
    std::size_t next = 0;
    std::string current;  // the key at the cursor
    bool exhausted = true;
    // The file broke off or changed after its check: what is not read yet counts as listed, so
    // nothing is removed for want of a line.
    bool broken = false;

    ~Source()
    {
        if (descriptor >= 0) ::close(descriptor);
    }

    // Moves the cursor to the next key of a safe entry.
    void advance()
    {
        // Vector mode moves keys out one at a time and never sets broken.
        if (!reader) {
            exhausted = next >= keys.size();
            if (!exhausted) current = std::move(keys[next++]);
            return;
        }
        FileEntry entry;
        CompactListReader::Step step;
        while ((step = reader->next(entry)) == CompactListReader::Step::Entry) {
            auto relative = safe_relative_path(entry.p);
            // Unsafe paths are skipped, as in the check pass and the full read.
            if (!relative) continue;
            current = path_order_key(relative->generic_string());
            exhausted = false;
            return;
        }
        exhausted = true;
        broken = step != CompactListReader::Step::End;
    }
};

ListedPaths::ListedPaths() : source_(std::make_unique<Source>()) {}
ListedPaths::~ListedPaths() = default;
ListedPaths::ListedPaths(ListedPaths&&) noexcept = default;
ListedPaths& ListedPaths::operator=(ListedPaths&&) noexcept = default;

// Returns nothing only when the list file can be neither streamed nor fully parsed.
std::optional<ListedPaths> ListedPaths::open(const fs::path& folder, const char* list_file)
{
    ListedPaths listed;
    Source& source = *listed.source_;
    // First a pass that only checks: the compact form to its end, keys rising.
    source.descriptor = ::open((folder / list_file).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat info {};
    bool streamable = source.descriptor >= 0 && ::fstat(source.descriptor, &info) == 0 && S_ISREG(info.st_mode) &&
                      static_cast<std::uint64_t>(info.st_size) <= MAX_MANIFEST_FILE_BYTES;
    // An empty placing list is an uninstall's mark: it lists nothing.
    if (streamable && info.st_size == 0 && std::string_view(list_file) == PLACING_FILE) {
        // With neither reader nor keys, the source is exhausted at once.
        source.advance();
        return listed;
    }
    if (streamable) {
        CompactListReader check(source.descriptor);
        std::string previous;
        bool first = true;
        FileEntry entry;
        CompactListReader::Step step;
        while ((step = check.next(entry)) == CompactListReader::Step::Entry) {
            auto relative = safe_relative_path(entry.p);
            if (!relative) continue;
            std::string key = path_order_key(relative->generic_string());
            // Keys must strictly rise. A duplicate or a path out of order falls back to the full
            // read and sort. For example, "b" then "a" is refused, while "a/b" then "a.b" rises.
            if (!first && key <= previous) {
                step = CompactListReader::Step::NotCompact;
                break;
            }
            previous = std::move(key);
            first = false;
        }
        // The check used its own reader and buffer, so the file is rewound for the streaming
        // reader that follows.
        streamable = step == CompactListReader::Step::End && ::lseek(source.descriptor, 0, SEEK_SET) == 0;
    }
    if (streamable) {
        source.reader.emplace(source.descriptor);
    } else {
        if (source.descriptor >= 0) ::close(source.descriptor);
        source.descriptor = -1;
        // An empty list file other than a placing list also lands here and fails the JSON parse,
        // giving nothing.
        bool whole = read_list_entries(folder / list_file, [&source](FileEntry&& entry) {
            if (auto relative = safe_relative_path(entry.p))
                source.keys.push_back(path_order_key(relative->generic_string()));
        });
        if (!whole) return std::nullopt;
        // The full read has no order guarantee, so its keys are sorted here.
        std::sort(source.keys.begin(), source.keys.end());
    }
    source.advance();
    return listed;
}

ListedPaths ListedPaths::either(ListedPaths first, ListedPaths second)
{
    // The first list's main source stays primary and the second's main source becomes also_. Any
    // also_ either of them held before is dropped.
    ListedPaths both = std::move(first);
    both.also_ = std::move(second.source_);
    return both;
}

bool ListedPaths::contains(std::string_view relative)
{
    // Questions must come in rising key order, since cursors only move forward. With "a" and "c"
    // listed, asking "b" moves to "c" and answers false. Asking "a" after that also answers false.
    std::string key = path_order_key(relative);
    auto listed_by = [&key](Source& source) {
        while (!source.exhausted && source.current < key) source.advance();
        // A broken source answers true to everything, so a cut-short list removes nothing.
        return source.broken || (!source.exhausted && source.current == key);
    };
    bool listed = listed_by(*source_);
    // Both move on, so each is asked in path order.
    if (also_ && listed_by(*also_)) listed = true;
    return listed;
}

std::optional<std::string> ListedPaths::next_path()
{
    Source* source = source_.get();
    // The source with the smaller key goes first; on equal keys the main source is taken.
    if (also_ && !also_->exhausted && (source->exhausted || also_->current < source->current)) source = also_.get();
    if (source->exhausted) return std::nullopt;
    std::string path = std::move(source->current);
    source->advance();
    // A path both lists name comes once.
    Source* other = source == source_.get() ? also_.get() : source_.get();
    // Example: "a","c" merged with "b","c" yields a, b, c.
    if (other && !other->exhausted && other->current == path) other->advance();
    // NUL separators turn back into slashes.
    std::replace(path.begin(), path.end(), '\0', '/');
    return path;
}

Result<void> write_listed_paths_file(const fs::path& file, ListedPaths paths)
{
    auto shown = [&file](int error) {
        return std::unexpected(io_app_error(file.string() + ": " + std::generic_category().message(error)));
    };
    // Any old file is removed and a new one is created exclusively, without following a link at
    // the name.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return shown(errno);
    int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0) return shown(errno);
    ListWriter writer(descriptor);
    // Each path becomes {"p":path,"s":0}. The output is in rising key order, so ListedPaths::open
    // can later stream it. Adding stops at the first write error, which finish reports.
    while (auto path = paths.next_path())
        if (writer.add(FileEntry{std::move(*path), 0, {}, std::nullopt}) != 0) break;
    if (int error = writer.finish(Flush::Yes); error != 0) return shown(error);
    return {};
}

AppError json_app_error(std::string_view description, std::uint64_t line, std::uint64_t column)
{
    std::string message(description);
    if (line != 0) message += " at line " + std::to_string(line) + " column " + std::to_string(column);
    return AppError{"json", std::move(message), 0};
}

AppError json_app_error(const nlohmann::json::exception& error)
{
    // Passes only the what() text on.
    return json_app_error(error.what());
}

}  // namespace tolvane
