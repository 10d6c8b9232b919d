#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {

// One directive of the page's content security policy and its sources.
struct PolicyDirective {
    std::string_view name;
    std::string_view sources;
};

// The policy of every page served from the embedded files.
std::span<const PolicyDirective> page_policy_directives();

// Directives the shell never extends with nonces or hashes: a nonce would make the engine
// ignore 'unsafe-inline' there and drop the page's inline style attributes.
std::span<const std::string_view> unextended_directives();

// The policy header's text with the nonce (and any script hashes) added to every directive
// that may be extended and that governs scripts.
std::string content_security_policy(std::string_view nonce, std::span<const std::string> script_hashes = {});

// A fresh random nonce in Base64.
std::string fresh_policy_nonce();

}  // namespace tolvane
