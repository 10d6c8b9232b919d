#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::testing {

// A key pair made by Debian's minisign tool, without a password.
struct MinisignKey {
    std::filesystem::path secret_file;
    std::string public_key;  // the Base64 key line of the .pub file
};

MinisignKey make_minisign_key(const std::filesystem::path& folder, std::string_view name);

enum class SignatureFormat { Prehashed, Legacy };

// The minisign signature file (its text) of the file, made by the tool.
std::string minisign_signature(const MinisignKey& key, const std::filesystem::path& file,
                               SignatureFormat format = SignatureFormat::Prehashed,
                               std::string_view trusted_comment = "tolvane launcher test");

std::string encode_base64(std::string_view bytes);

}  // namespace tolvane::testing
