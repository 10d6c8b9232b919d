/*
 * Builds the page's content security policy header from the compiled-in directive table and makes
 * the nonce for each page. Directives are joined with "; " in table order. Only the directive
 * named exactly "script-src" gets the nonce and any script hashes appended.
 */
#include "shell/content_policy.h"

#include <array>
#include <cstdlib>
#include <cstdio>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tolvane {

namespace {

// The directives live in content_policy.txt, which the page tests serve too; the build turns
// each line into one entry.
constexpr PolicyDirective DIRECTIVES[] = {
#include "shell/content_policy_directives.inc"
};

constexpr std::array<std::string_view, 1> UNEXTENDED{"style-src"};

bool is_unextended(std::string_view name)
{
    for (auto entry : UNEXTENDED)
        if (entry == name) return true;
    return false;
}

}  // namespace

std::span<const PolicyDirective> page_policy_directives()
{
    return DIRECTIVES;
}

std::span<const std::string_view> unextended_directives()
{
    return UNEXTENDED;
}

std::string content_security_policy(std::string_view nonce, std::span<const std::string> script_hashes)
{
    std::string policy;
    for (const auto& directive : DIRECTIVES) {
        if (!policy.empty()) policy += "; ";
        policy += directive.name;
        policy += ' ';
        policy += directive.sources;
        if (directive.name == "script-src" && !is_unextended(directive.name)) {
            policy += " 'nonce-";
            policy += nonce;
            policy += '\'';
            // With nonce N and one hash H, the directive ends with "'nonce-N' H".
            for (const auto& hash : script_hashes) policy += " " + hash;
        }
    }
    return policy;
}

std::string fresh_policy_nonce()
{
    unsigned char bytes[16];
    // If the random source fails, the process aborts rather than return a nonce made from unset
    // bytes.
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        std::fputs("random source failed\n", stderr);
        std::abort();
    }
    unsigned char text[32];
    // Sixteen bytes encode to 24 Base64 characters plus a terminating zero, which fits in the
    // 32-byte buffer.
    int length = EVP_EncodeBlock(text, bytes, sizeof(bytes));
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

}  // namespace tolvane
