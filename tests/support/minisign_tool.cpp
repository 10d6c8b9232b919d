/*
 * Drives the minisign command-line tool to make key pairs and signature files for tests, and
 * encodes bytes as Base64 with OpenSSL. Making a key writes both key files into a folder and reads
 * the public key line back from the .pub file. Signing writes a signature file beside the signed
 * file, reads its text and deletes it. Every tool call goes through run, which throws on a nonzero
 * exit status, so a test fails where the tool did.
 */
#include "support/minisign_tool.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include "state/json_text.h"

namespace tolvane::testing {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path)
{
    // Single quotes keep a path with spaces as one shell word.
    return "'" + path.string() + "'";
}

void run(const std::string& command)
{
    // Input and output go to /dev/null, so the tool cannot wait for typed input and prints
    // nothing; only the exit status counts.
    if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

}  // namespace

MinisignKey make_minisign_key(const fs::path& folder, std::string_view name)
{
    fs::create_directories(folder);
    MinisignKey key{folder / (std::string(name) + ".key"), {}};
    auto public_file = folder / (std::string(name) + ".pub");
    run("minisign -G -f -W -p " + quoted(public_file) + " -s " + quoted(key.secret_file));
    auto text = read_file_bytes(public_file).value_or("");
    // The second line is the key itself.
    auto start = text.find('\n');
    if (start == std::string::npos) throw std::runtime_error("minisign wrote no public key");
    auto end = text.find('\n', start + 1);
    key.public_key = text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    return key;
}

std::string minisign_signature(const MinisignKey& key, const fs::path& file, SignatureFormat format,
                               std::string_view trusted_comment)
{
    auto signature_file = fs::path(file.string() + ".minisig");
    run(std::string("minisign -S ") + (format == SignatureFormat::Legacy ? "-l " : "") + "-s " +
        quoted(key.secret_file) + " -x " + quoted(signature_file) + " -t '" + std::string(trusted_comment) + "' -m " +
        quoted(file));
    auto text = read_file_bytes(signature_file);
    if (!text) throw std::runtime_error("minisign wrote no signature");
    fs::remove(signature_file);
    return *text;
}

std::string encode_base64(std::string_view bytes)
{
    // EVP_EncodeBlock writes 4 characters for every 3 input bytes, padded, plus a terminating NUL;
    // 5 bytes need 4 * ((5 + 2) / 3) + 1 = 9. The length it returns leaves the NUL out.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int length = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
}

}  // namespace tolvane::testing
