/*
 * Reads outside JSON strictly and reads files whole. parse_with refuses a byte-order mark or NUL
 * byte, then runs nlohmann's SAX parser into StrictBuilder. StrictBuilder rebuilds the value on
 * its own stack of open containers, enforces MAX_JSON_DEPTH, and can record the top-level object's
 * members in order. read_json_file chains read_file_bytes, the UTF-8 check and parse_json_strict.
 * The integer helpers look at the stored number kind rather than converting.
 */
#include "state/json_text.h"

#include <cerrno>
#include <limits>
#include <sstream>
#include <vector>

#include "state/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane {

namespace {

using json = nlohmann::json;

// Builds the value like nlohmann's own DOM parser, but counts depth and keeps the
// top-level object's members in order, duplicates included.
class StrictBuilder final : public nlohmann::json_sax<json> {
public:
    // keep_top_members decides whether put also records members whose parent is the outermost
    // object.
    explicit StrictBuilder(bool keep_top_members) : keep_top_members_(keep_top_members) {}

    json root;
    std::vector<std::pair<std::string, json>> top_members;
    // Holds only the first failure's text, because fail_with never overwrites it.
    std::string error;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool value) override { return put(json(value)); }
    bool number_integer(number_integer_t value) override { return put(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(json(value)); }
    // The number's source text is ignored; only the parsed double is kept.
    bool number_float(number_float_t value, const string_t&) override { return put(json(value)); }
    bool string(string_t& value) override { return put(json(std::move(value))); }
    // Binary values never come from JSON text; this refuses them anyway.
    bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(json::object()); }
    // keys_ has one slot per open container; the key overwrites the innermost slot, and the next
    // put reads it.
    bool key(string_t& value) override
    {
        keys_.back() = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override
    {
        return fail_with(ex.what());
    }

private:
    // Returning false makes sax_parse stop and give false, so parse_with reports this text.
    bool fail_with(std::string text)
    {
        if (error.empty()) error = std::move(text);
        return false;
    }

    bool open(json container)
    {
        // stack_.size() counts open containers, so 128 nested arrays are accepted and a 129th
        // opening is refused.
        if (stack_.size() >= static_cast<std::size_t>(MAX_JSON_DEPTH))
            return fail_with("nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
        stack_.push_back(std::move(container));
        keys_.emplace_back();
        return true;
    }

    // The finished container is handed to put, which attaches it to its parent or makes it the
    // root when it was outermost.
    bool close()
    {
        json done = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return put(std::move(done));
    }

    bool put(json value)
    {
        if (stack_.empty()) {
            root = std::move(value);
            return true;
        }
        json& parent = stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return true;
        }
        // Size 1 means the parent is the top-level object. The value is copied here before it is
        // moved into parent. For {"a":1,"a":2}, parent keeps a=2 while top_members holds both
        // pairs.
        if (keep_top_members_ && stack_.size() == 1) top_members.emplace_back(keys_.back(), value);
        parent[keys_.back()] = std::move(value);
        return true;
    }

    bool keep_top_members_;
    std::vector<json> stack_;
    std::vector<std::string> keys_;
};

bool has_byte_order_mark(std::string_view text)
{
    return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
           static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

// Works for both json and ordered_json. The replace handler swaps invalid UTF-8 for U+FFFD instead
// of throwing.
template <typename Json>
std::string dump_any(const Json& value, int indent)
{
    try {
        return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        // Only reachable on allocation failure; an empty value is safer than ending the process.
        return "null";
    }
}

}  // namespace

namespace {

std::expected<JsonDocument, std::string> parse_with(std::string_view text, bool keep_top_members)
{
    // nlohmann skips a byte-order mark by itself; outside data must not carry one.
    if (has_byte_order_mark(text)) return std::unexpected(std::string("byte-order mark before the value"));
    // The library's reader takes a NUL byte for the end of the input, so whatever follows one
    // would go unchecked. JSON has no place for a raw NUL, inside strings or out.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("NUL byte in the text"));
    StrictBuilder builder(keep_top_members);
    bool accepted = false;
    try {
        // The strict flag (true) makes text after the value an error. The last argument (false)
        // leaves comments unaccepted.
        accepted = json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true,
                                   false);
    } catch (const std::exception& ex) {
        // Any exception is turned into the error text, so neither public parser throws.
        return std::unexpected(std::string(ex.what()));
    }
    if (!accepted) {
        return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    }
    JsonDocument document;
    document.value = std::move(builder.root);
    // top_members is moved only for an object root; for an array or scalar root it stays empty.
    if (document.value.is_object()) document.top_members = std::move(builder.top_members);
    return document;
}

}  // namespace

std::expected<JsonDocument, std::string> parse_json_document(std::string_view text)
{
    return parse_with(text, true);
}

std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text)
{
    auto document = parse_with(text, false);
    if (!document) return std::unexpected(document.error());
    return std::move(document->value);
}

std::string dump_json(const nlohmann::json& value, int indent)
{
    return dump_any(value, indent);
}

std::string dump_json(const nlohmann::ordered_json& value, int indent)
{
    return dump_any(value, indent);
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes,
                                           FileLinks links)
{
    // Non-blocking open: a FIFO planted in a state slot must not hang the reader before the
    // type check below refuses it.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    // O_NOFOLLOW refuses a link only at the last path component; links in parent folders are still
    // followed.
    if (links == FileLinks::Refuse) flags |= O_NOFOLLOW;
    int descriptor = ::open(path.c_str(), flags);
    if (descriptor < 0) return std::nullopt;
    struct stat info {};
    // The size is checked before allocating, so an oversized file is never buffered.
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        ::close(descriptor);
        return std::nullopt;
    }
    // One open, one size and whole reads: a cached store answer can be megabytes.
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    // filled counts the valid bytes in bytes. If the file shrank after fstat, read returns 0 early
    // and the resize below trims the tail. For example, with a size of 10 from fstat but 6 bytes
    // left, the result is 6 bytes.
    std::size_t filled = 0;
    char more[4096];
    for (;;) {
        // Into the sized buffer first, then whatever the file grew by since fstat.
        bool sized = filled < bytes.size();
        ssize_t count = sized ? ::read(descriptor, bytes.data() + filled, bytes.size() - filled)
                              : ::read(descriptor, more, sizeof more);
        // A read interrupted by a signal is retried, not treated as failure.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            ::close(descriptor);
            return std::nullopt;
        }
        if (count == 0) break;
        if (sized) {
            filled += static_cast<std::size_t>(count);
        } else {
            // bytes.size() never exceeds max_bytes here, so the subtraction cannot wrap. Growth
            // past the cap gives nothing rather than a truncated file.
            if (static_cast<std::uint64_t>(count) > max_bytes - bytes.size()) {
                ::close(descriptor);
                return std::nullopt;
            }
            bytes.append(more, static_cast<std::size_t>(count));
            filled = bytes.size();
        }
    }
    ::close(descriptor);
    bytes.resize(filled);
    return bytes;
}

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path, std::uint64_t max_bytes)
{
    auto bytes = read_file_bytes(path, max_bytes);
    // UTF-8 is checked first; the parser alone would not refuse every invalid sequence.
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    auto value = parse_json_strict(*bytes);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Non-negative integers are stored as unsigned by the parser. 9223372036854775808 is refused, and
// a float such as 42.0 falls through to nothing.
std::optional<std::int64_t> json_as_i64(const nlohmann::json& value)
{
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint64_t> json_as_u64(const nlohmann::json& value)
{
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        // A negative integer such as -1 gives nothing instead of wrapping.
        if (number < 0) return std::nullopt;
        return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> json_as_u32(const nlohmann::json& value)
{
    auto number = json_as_u64(value);
    // 4294967296 fits u64 but is refused here.
    if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

// A non-object value, such as an array, gives nullptr rather than throwing from find.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key)
{
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    if (found == value.end()) return nullptr;
    return &*found;
}

std::optional<std::string> json_string_member(const nlohmann::json& value, std::string_view key)
{
    const auto* member = json_member(value, key);
    if (!member || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

}  // namespace tolvane
