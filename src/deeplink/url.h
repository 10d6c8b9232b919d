#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// What the deep-link code needs of a URL parsed by the WHATWG URL Standard's basic parser.
struct ParsedUrl {
    std::string scheme;               // lower-cased
    std::optional<std::string> host;  // as written for non-special schemes (case kept, not decoded)
    std::vector<std::string> path;    // the path's pieces; an opaque path split at "/"
};

// Parses an absolute URL without a base. Non-special schemes follow the standard's parser
// step by step; the special schemes (http, https, ws, wss, ftp, file) get its structural
// checks without the domain-to-ASCII step. Nothing when the text is not a URL.
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace tolvane
