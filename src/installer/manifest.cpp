#include "installer/manifest.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state/json_text.h"
#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

constexpr std::size_t HASH_BUFFER_BYTES = 1024 * 1024;

// The parts of a path joined by NUL: byte order of these keys is the path order, since
// NUL sorts below every byte a part can hold.
std::string path_order_key(const fs::path& path)
{
    std::string key;
    bool first = true;
    for (const auto& part : path) {
        const std::string& text = part.native();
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

bool is_top_level_record_file(std::string_view relative)
{
    return relative == ".tolvane.json" || relative == MANIFEST_FILE;
}

// Reads the manifest file as it streams past: the files list of an object or of a
// one-element array, each entry an object or a [p, s, h, l] array, repeated keys refused.
class ManifestSax final : public nlohmann::json_sax<json> {
public:
    Manifest manifest;
    bool finished = false;

    bool null() override { return scalar(Scalar::Null, nullptr, 0); }
    bool boolean(bool) override { return scalar(Scalar::Other, nullptr, 0); }
    bool number_integer(number_integer_t value) override
    {
        if (value >= 0) return scalar(Scalar::Unsigned, nullptr, static_cast<std::uint64_t>(value));
        return scalar(Scalar::Other, nullptr, 0);
    }
    bool number_unsigned(number_unsigned_t value) override { return scalar(Scalar::Unsigned, nullptr, value); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Scalar::Other, nullptr, 0); }
    bool string(string_t& value) override { return scalar(Scalar::Text, &value, 0); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(Container::Object); }
    bool start_array(std::size_t) override { return open(Container::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override
    {
        Frame& frame = stack_.back();
        if (frame.where == Where::Skip) return true;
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
        for (std::size_t index = 0; index < 4; ++index) {
            if (name != KEYS[index]) continue;
            unsigned bit = 1u << index;
            if (frame.seen & bit) return false;
            frame.seen |= bit;
            frame.pending = static_cast<Field>(index);
            return true;
        }
        frame.pending = Field::Skip;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Where { TopObject, TopArray, Files, EntryObject, EntryArray, Skip };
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

    bool open(Container container)
    {
        if (stack_.size() > static_cast<std::size_t>(MAX_JSON_DEPTH)) return false;
        if (stack_.empty()) {
            stack_.push_back({container == Container::Object ? Where::TopObject : Where::TopArray});
            return true;
        }
        Frame& frame = stack_.back();
        switch (frame.where) {
        case Where::Skip: ++frame.depth; return true;
        case Where::TopObject:
            if (frame.pending == Field::Files) {
                if (container != Container::Array) return false;
                stack_.push_back({Where::Files});
            } else {
                stack_.push_back({Where::Skip, Field::Skip, 0, 0, 1});
            }
            return true;
        case Where::TopArray:
            if (container != Container::Array || frame.count++ != 0) return false;
            stack_.push_back({Where::Files});
            return true;
        case Where::Files:
            manifest.files.emplace_back();
            stack_.push_back({container == Container::Object ? Where::EntryObject : Where::EntryArray});
            return true;
        case Where::EntryObject:
            if (frame.pending != Field::Skip) return false;
            stack_.push_back({Where::Skip, Field::Skip, 0, 0, 1});
            return true;
        case Where::EntryArray: return false;
        }
        return false;
    }

    bool close()
    {
        Frame& frame = stack_.back();
        switch (frame.where) {
        case Where::Skip:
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
            if ((frame.seen & 0b11) != 0b11) return false;
            break;
        case Where::EntryArray:
            if (frame.count < 2) return false;
            break;
        }
        stack_.pop_back();
        return true;
    }

    bool take(Field field, Scalar kind, string_t* text, std::uint64_t number)
    {
        FileEntry& entry = manifest.files.back();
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
        case Where::TopObject: return frame.pending == Field::Skip;
        case Where::TopArray:
        case Where::Files: return false;
        case Where::EntryObject: return take(frame.pending, kind, text, number);
        case Where::EntryArray:
            if (frame.count >= 4) return false;
            return take(static_cast<Field>(frame.count++), kind, text, number);
        }
        return false;
    }

    std::vector<Frame> stack_;
    bool seen_files_ = false;
};

}  // namespace

bool path_order_less(const fs::path& left, const fs::path& right)
{
    return path_order_key(left) < path_order_key(right);
}

void sort_by_path(std::vector<fs::path>& paths)
{
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(paths.size());
    for (std::size_t index = 0; index < paths.size(); ++index) keys.emplace_back(path_order_key(paths[index]), index);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    std::vector<fs::path> sorted;
    sorted.reserve(paths.size());
    for (const auto& [key, index] : keys) sorted.push_back(std::move(paths[index]));
    paths = std::move(sorted);
}

std::optional<fs::path> safe_relative_path(std::string_view text)
{
    std::string slashed(text);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string_view rest = slashed;
    // A drive ("C:"), a share ("//server") or a root makes the path absolute somewhere.
    if (rest.size() >= 2 && rest[1] == ':' &&
        ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')))
        return std::nullopt;
    if (!rest.empty() && rest.front() == '/') return std::nullopt;

    fs::path kept;
    bool any = false;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        kept /= fs::path(std::string(part));
        any = true;
    }
    if (!any) return std::nullopt;
    return kept;
}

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

std::expected<std::string, std::error_code> file_sha256_hex(const fs::path& file)
{
    int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        ::close(descriptor);
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    std::vector<unsigned char> buffer(HASH_BUFFER_BYTES, 0);
    for (;;) {
        ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            int saved = errno;
            ::close(descriptor);
            return std::unexpected(std::error_code(saved, std::generic_category()));
        }
        if (count == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return to_hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Result<Manifest> build_manifest(const fs::path& staging, const KnownDigests* known)
{
    std::vector<fs::path> listed;
    std::vector<fs::path> folders{staging};
    while (!folders.empty()) {
        fs::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code error;
        fs::directory_iterator walk(folder, error);
        if (error) continue;
        for (; walk != fs::directory_iterator(); walk.increment(error)) {
            std::error_code status_error;
            auto status = walk->symlink_status(status_error);
            if (status_error) continue;
            if (fs::is_directory(status)) {
                folders.push_back(walk->path());
            } else if (fs::is_regular_file(status) || fs::is_symlink(status)) {
                // Pipes, sockets and devices have no content to list; opening a pipe would block.
                listed.push_back(walk->path());
            }
            if (error) break;
        }
    }
    sort_by_path(listed);

    Manifest manifest;
    manifest.files.reserve(listed.size());
    for (const auto& path : listed) {
        FileEntry entry;
        entry.p = relative_path_text(staging, path);
        if (is_top_level_record_file(entry.p)) continue;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            return std::unexpected(io_app_error(path.string() + ": " + std::generic_category().message(errno)));
        if (S_ISLNK(info.st_mode)) {
            std::error_code error;
            auto target = fs::read_symlink(path, error);
            entry.l = error ? std::string() : to_valid_utf8(target.native());
        } else {
            entry.s = static_cast<std::uint64_t>(info.st_size);
            const KnownDigest* digest = nullptr;
            if (known) {
                auto found = known->find(entry.p);
                if (found != known->end() && found->second.size == entry.s) digest = &found->second;
            }
            if (digest) {
                entry.h = digest->sha256_hex;
            } else {
                auto hashed = file_sha256_hex(path);
                if (!hashed) return std::unexpected(io_app_error(path.string() + ": " + hashed.error().message()));
                entry.h = std::move(*hashed);
            }
        }
        manifest.files.push_back(std::move(entry));
    }
    return manifest;
}

std::string manifest_json_text(const Manifest& manifest)
{
    std::string out = "{\"files\":[";
    bool first = true;
    for (const auto& entry : manifest.files) {
        if (!first) out.push_back(',');
        first = false;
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
    out += "]}";
    return out;
}

std::optional<Manifest> parse_manifest_text(std::string_view text)
{
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    ManifestSax reader;
    bool accepted = false;
    try {
        accepted = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!accepted || !reader.finished) return std::nullopt;
    return std::move(reader.manifest);
}

std::optional<Manifest> read_manifest(const fs::path& game_folder)
{
    auto text = read_file_bytes(game_folder / MANIFEST_FILE);
    if (!text) return std::nullopt;
    return parse_manifest_text(*text);
}

AppError json_app_error(std::string_view description, std::uint64_t line, std::uint64_t column)
{
    std::string message(description);
    if (line != 0) message += " at line " + std::to_string(line) + " column " + std::to_string(column);
    return AppError{"json", std::move(message), 0};
}

AppError json_app_error(const nlohmann::json::exception& error)
{
    return json_app_error(error.what());
}

}  // namespace tolvane
