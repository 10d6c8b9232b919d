#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// A version in semantic-version form: MAJOR.MINOR.PATCH, an optional pre-release after "-"
// and optional build metadata after "+", which takes no part in the order.
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
};

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence order: a pre-release sorts before its release; numeric identifiers numerically
// and before alphanumeric ones; a longer list of equal identifiers sorts after a shorter one.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace tolvane
