#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// Standard Base64 with "=" padding (the padding may be left off); nothing for any other byte.
std::optional<std::string> decode_base64(std::string_view text);

// Whether the text is the Base64 key line of a minisign Ed25519 public key; the error says why not.
std::expected<void, std::string> check_minisign_public_key(std::string_view public_key);

// Checks a minisign signature file (its four lines) for the file on disk against a public key
// (the Base64 line of a minisign .pub file): the algorithm ("ED", Ed25519 over the file's
// BLAKE2b-512, or the legacy "Ed" over the file itself), the key id, the signature and the
// global signature over the signature and the trusted comment. The error says what failed.
std::expected<void, std::string> verify_minisign(std::string_view public_key, std::string_view signature_file,
                                                 const std::filesystem::path& file);

}  // namespace tolvane
