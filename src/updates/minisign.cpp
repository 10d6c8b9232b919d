/*
 * Verifies minisign signatures of a downloaded package with OpenSSL's Ed25519. The public key line
 * decodes to "Ed", an 8-byte key id and a 32-byte key. The signature file's second line decodes to
 * a two-letter algorithm, the key id and a 64-byte signature, and its fourth line to a 64-byte
 * global signature. With "ED" the signature covers the file's BLAKE2b-512 digest, read in 64 KiB
 * pieces; with "Ed" it covers the whole file, mapped into memory. Only after the file checks out
 * is the global signature checked over the signature bytes followed by the trusted comment, whose
 * fields trusted_comment_values can then pick out.
 */
#include "updates/minisign.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "state/text.h"

namespace tolvane {

namespace {

constexpr std::size_t KEY_ID_BYTES = 8;
constexpr std::size_t PUBLIC_KEY_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = 64;
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

using Unexpected = std::unexpected<std::string>;

// Given both when the key line does not decode to the expected layout and when OpenSSL refuses the
// key bytes.
constexpr std::string_view NOT_A_KEY = "the update key of this build is not a minisign public key";

// Standard alphabet only: "-", "_" and the padding "=" map to -1, which decode_base64 treats as
// invalid.
int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Only the line end goes: blanks at the end of the trusted comment are signed with it.
std::string_view trim_line_end(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// Ed25519 takes no separate digest, hence the null digest and the one-shot EVP_DigestVerify over
// the whole message. Any failure, including a context that cannot be made, reads as a mismatch.
bool ed25519_verify(EVP_PKEY* key, std::string_view signature, const unsigned char* message, std::size_t length)
{
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) != 1) return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            message, length) == 1;
}

// Owns a read-only descriptor and closes it once; copying is deleted so two owners cannot close it
// twice. A failed open leaves fd() negative, with errno set by open.
class OpenFile {
public:
    explicit OpenFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Reads errno, so it must run right after the failing call, before anything else can change it.
std::string system_error_text(std::string_view what)
{
    std::string text(what);
    text += ": ";
    text += std::strerror(errno);
    return text;
}

// The BLAKE2b-512 digest of the file, read in pieces.
std::expected<std::array<unsigned char, 64>, std::string> blake2b_of_file(const std::filesystem::path& path)
{
    OpenFile file(path);
    if (file.fd() < 0) return Unexpected(system_error_text("cannot read the package"));
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) != 1)
        return Unexpected("BLAKE2b-512 is not available");
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        ssize_t count = ::read(file.fd(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried rather than reported.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return Unexpected(system_error_text("cannot read the package"));
        if (count == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
    }
    std::array<unsigned char, 64> digest{};
    unsigned int length = 0;
    // BLAKE2b-512 must yield exactly 64 bytes; any other length is an error.
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size())
        return Unexpected("BLAKE2b-512 failed");
    return digest;
}

// Legacy signatures cover the file itself; Ed25519 cannot take it in pieces, so it is mapped.
std::expected<bool, std::string> verify_whole_file(EVP_PKEY* key, std::string_view signature,
                                                   const std::filesystem::path& path)
{
    OpenFile file(path);
    struct stat info{};
    if (file.fd() < 0 || ::fstat(file.fd(), &info) != 0) return Unexpected(system_error_text("cannot read the package"));
    auto size = static_cast<std::size_t>(info.st_size);
    // mmap rejects a length of zero, so an empty file is checked as an empty message without
    // mapping.
    if (size == 0) return ed25519_verify(key, signature, reinterpret_cast<const unsigned char*>(""), 0);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
    if (mapped == MAP_FAILED) return Unexpected(system_error_text("cannot read the package"));
    // The result is taken before unmapping, since the message points into the mapping. The
    // descriptor closes afterwards, when file leaves scope.
    bool valid = ed25519_verify(key, signature, static_cast<const unsigned char*>(mapped), size);
    ::munmap(mapped, size);
    return valid;
}

}  // namespace

// Strips at most two "=", checks the length, then shifts six bits per character into bits and
// emits a byte whenever eight are waiting. bits wraps as it grows, which does no harm since only
// its low bits are read. Example: "TWE=" gives padding 1 and "TWE", whose values 19, 22 and 4 make
// 18 bits. The first 16 bits are "M" and "a", and the two left-over bits are zero, so the answer
// is "Ma".
std::optional<std::string> decode_base64(std::string_view text)
{
    std::size_t padding = 0;
    while (padding < 2 && !text.empty() && text.back() == '=') {
        text.remove_suffix(1);
        ++padding;
    }
    // With padding, the padded length must be a multiple of four: "==" alone gives 0 + 2 and
    // fails. A third "=" stays in text and fails as a character.
    if (padding > 0 && (text.size() + padding) % 4 != 0) return std::nullopt;
    // A single left-over character holds only six bits, too few for a byte, so no encoder writes
    // it.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value = base64_value(c);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    // Left-over bits of a short last group must be zero, as an encoder writes them.
    if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
    return out;
}

namespace {

// "Ed", the key id and the Ed25519 key.
std::expected<std::string, std::string> public_key_bytes(std::string_view public_key)
{
    auto bytes = decode_base64(trim_white_space(public_key));
    // The decoded key must be exactly 42 bytes (2 + 8 + 32) and begin with "Ed".
    if (!bytes || bytes->size() != 2 + KEY_ID_BYTES + PUBLIC_KEY_BYTES || !bytes->starts_with("Ed"))
        return Unexpected(std::string(NOT_A_KEY));
    return *bytes;
}

}  // namespace

std::expected<void, std::string> check_minisign_public_key(std::string_view public_key)
{
    auto bytes = public_key_bytes(public_key);
    if (!bytes) return Unexpected(bytes.error());
    return {};
}

std::expected<std::string, std::string> verify_minisign(std::string_view public_key,
                                                        std::string_view signature_file,
                                                        const std::filesystem::path& file)
{
    auto key_bytes = public_key_bytes(public_key);
    if (!key_bytes) return Unexpected(key_bytes.error());
    // Bytes 2 to 9 are the key id, compared below with the signature's; bytes 10 to 41 are the raw
    // Ed25519 key.
    std::string_view key_id = std::string_view(*key_bytes).substr(2, KEY_ID_BYTES);
    Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(key_bytes->data() + 2 + KEY_ID_BYTES),
                                        PUBLIC_KEY_BYTES));
    if (!key) return Unexpected(std::string(NOT_A_KEY));

    std::vector<std::string_view> lines;
    // Splits on "\n" and trims "\r" from each line. A final newline adds no empty line, since the
    // loop stops when nothing is left. Lines after the fourth are ignored.
    for (std::string_view rest = signature_file; !rest.empty();) {
        auto end = rest.find('\n');
        lines.push_back(trim_line_end(rest.substr(0, end)));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // lines[0] must be the untrusted comment and lines[2] the trusted one, whose prefix includes
    // its trailing space.
    if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX))
        return Unexpected("the signature is not a minisign signature file");
    auto signature_blob = decode_base64(lines[1]);
    auto global_signature = decode_base64(lines[3]);
    // The blob must be 74 bytes (2 + 8 + 64) and the global signature 64 bytes.
    if (!signature_blob || signature_blob->size() != 2 + KEY_ID_BYTES + SIGNATURE_BYTES || !global_signature ||
        global_signature->size() != SIGNATURE_BYTES)
        return Unexpected("the signature is not a minisign signature file");

    std::string_view blob = *signature_blob;
    std::string_view algorithm = blob.substr(0, 2);
    std::string_view signature = blob.substr(2 + KEY_ID_BYTES);
    // Upper-case "ED" selects the prehashed form, "Ed" the legacy form over the file itself.
    if (algorithm != "ED" && algorithm != "Ed")
        return Unexpected("the signature uses an unsupported algorithm");
    // Both ids are shown in lower-case hex so the mismatch can be read.
    if (blob.substr(2, KEY_ID_BYTES) != key_id)
        return Unexpected("the package was signed with another key (key id " + to_hex_lower(blob.substr(2, KEY_ID_BYTES)) +
                          ", expected " + to_hex_lower(key_id) + ")");

    std::expected<bool, std::string> valid;
    if (algorithm == "ED") {
        auto digest = blake2b_of_file(file);
        if (!digest) return Unexpected(digest.error());
        valid = ed25519_verify(key.get(), signature, digest->data(), digest->size());
    } else {
        valid = verify_whole_file(key.get(), signature, file);
    }
    if (!valid) return Unexpected(valid.error());
    if (!*valid) return Unexpected("the signature does not match the package");

    // The global signature covers the 64 signature bytes followed by the comment text without its
    // prefix. A changed comment therefore fails even when the file matched.
    std::string_view trusted_comment = lines[2].substr(TRUSTED_PREFIX.size());
    std::string signed_comment(signature);
    signed_comment += trusted_comment;
    if (!ed25519_verify(key.get(), *global_signature, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                        signed_comment.size()))
        return Unexpected("the signature's trusted comment does not match its global signature");
    return std::string(trusted_comment);
}

// Walks the fields between runs of blanks and tabs, keeping the rest of each field that starts
// with name followed by ":". Example: "timestamp:12\tfile:pkg.tar" with name "file" gives one
// value, "pkg.tar". A bare "file:" gives an empty value, and a repeated name gives one value per
// field. The values view trusted_comment, which must outlive them.
std::vector<std::string_view> trusted_comment_values(std::string_view trusted_comment, std::string_view name)
{
    std::vector<std::string_view> values;
    constexpr std::string_view SEPARATORS = " \t";
    for (std::size_t start = trusted_comment.find_first_not_of(SEPARATORS); start != std::string_view::npos;) {
        auto end = trusted_comment.find_first_of(SEPARATORS, start);
        // npos as the length takes the last field to the end of the text.
        std::string_view field = trusted_comment.substr(start, end == std::string_view::npos ? end : end - start);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            values.push_back(field.substr(name.size() + 1));
        start = end == std::string_view::npos ? end : trusted_comment.find_first_not_of(SEPARATORS, end);
    }
    return values;
}

}  // namespace tolvane
