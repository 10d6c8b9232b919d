#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Standard Base64 with "=" padding (the padding may be left off); nothing for any other byte.
std::optional<std::string> decode_base64(std::string_view text);

// Whether the text is the Base64 key line of a minisign Ed25519 public key; the error says why not.
std::expected<void, std::string> check_minisign_public_key(std::string_view public_key);

// Checks a minisign signature file (its four lines) for the file on disk against a public key
// (the Base64 line of a minisign .pub file): the algorithm ("ED", Ed25519 over the file's
// BLAKE2b-512, or the legacy "Ed" over the file itself), the key id, the signature and the
// global signature over the signature and the trusted comment. Answers the trusted comment
// (without its prefix); the error says what failed.
std::expected<std::string, std::string> verify_minisign(std::string_view public_key,
                                                        std::string_view signature_file,
                                                        const std::filesystem::path& file);

// The values of the fields "name:value" of a trusted comment, whose fields are separated by
// blanks or tabs as minisign writes them ("timestamp:…\tfile:…").
std::vector<std::string_view> trusted_comment_values(std::string_view trusted_comment, std::string_view name);

}  // namespace tolvane
