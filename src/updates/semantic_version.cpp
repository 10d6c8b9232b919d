/*
 * Parses Semantic Versioning texts and orders them by that standard's precedence.
 * parse_semantic_version validates and strips build metadata after "+", splits pre-release
 * identifiers after the first "-", then requires exactly three numeric parts. compare_versions
 * orders by major, minor and patch, then puts a pre-release below its release. After that it
 * compares identifiers one by one; build metadata plays no part.
 */
#include "updates/semantic_version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace tolvane {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// A numeric part: digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> numeric_part(std::string_view text)
{
    // "0" is allowed but "01" is not; from_chars fails on values past 64 bits, such as
    // 18446744073709551616.
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Dot-separated identifiers of ASCII letters, digits and "-", none empty.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_without_leading_zero)
{
    std::vector<std::string> parts;
    for (;;) {
        auto dot = text.find('.');
        auto part = text.substr(0, dot);
        if (part.empty()) return std::nullopt;
        for (char c : part)
            if (!is_digit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return std::nullopt;
        // Only pre-release identifiers (true) reject numeric parts with a leading zero; build
        // metadata may keep them.
        if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part.front() == '0')
            return std::nullopt;
        parts.emplace_back(part);
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// Numeric identifiers have no leading zeros, so a longer one is larger: "10" beats "9". Numeric
// ones sort below alphanumeric ones, and alphanumeric ones compare byte by byte in ASCII order.
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b)
{
    bool a_numeric = all_digits(a);
    bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text)
{
    // "+" is split off first, so a "-" inside build metadata cannot start a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        if (!identifiers(text.substr(plus + 1), false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    SemanticVersion version;
    // Only the first "-" splits; later ones belong to the pre-release, as in "1.0.0-rc-1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto value = numeric_part(text.substr(0, dot));
        if (!value) return std::nullopt;
        *fields[i] = *value;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return version;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b)
{
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    // When either side has no pre-release, the one without ranks higher: "1.0.0-alpha" < "1.0.0".
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() <=> b.pre_release.empty();
    for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i)
        if (auto order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0) return order;
    // With every shared identifier equal, more identifiers rank higher: "alpha" < "alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace tolvane
