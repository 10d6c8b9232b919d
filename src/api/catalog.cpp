/*
 * Builds the catalog query from the page's filters, then fetches a catalog page with it or reads
 * the cached one. The same text serves as the request query and, after "catalog?", as the cache
 * key. A cache-only read therefore finds exactly the first page a store fetch saved.
 */
#include "api/catalog.h"

#include "api/api_request.h"
#include "cache/response_cache.h"
#include "state/json_text.h"
#include "state/text.h"
#include "state/url_text.h"

namespace tolvane {

namespace {

// Letters and digits stay; every other byte, blank included, becomes %XX (never "+").
std::string encode_query_value(std::string_view value)
{
    // The predicate is true for bytes to encode. In "rpg-2", the "-" is encoded and the letters
    // and digit stay.
    return percent_encode(value, [](unsigned char byte) {
        return !((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'));
    });
}

}  // namespace

std::string catalog_query(const CatalogFilters& filters)
{
    std::string query;
    // A fixed order, so the same filters always give the same query and the same cache key.
    const std::pair<std::string_view, const std::optional<std::string>*> parts[] = {
        {"q", &filters.q}, {"tag", &filters.tag}, {"platform", &filters.platform}, {"sort", &filters.sort}};
    for (const auto& [key, value] : parts) {
        if (!*value) continue;
        std::string_view trimmed = trim_white_space(**value);
        if (trimmed.empty()) continue;
        // Each kept pair ends in "&", which "page=" then follows, so the query never ends in "&".
        query.append(key).append("=").append(encode_query_value(trimmed)).append("&");
    }
    std::uint32_t page = filters.page.value_or(0);
    // {q: " chess ", page: 0} gives "q=chess&page=1".
    query += "page=" + std::to_string(page == 0 ? 1 : page);
    return query;
}

Result<nlohmann::json> api_catalog(const AppHandle& app, const CatalogFilters& filters, CatalogSource source)
{
    std::string query = catalog_query(filters);
    std::string key = "catalog?" + query;
    if (source == CatalogSource::CacheOnly)
        return cache_read(*app.state, key).value_or(nlohmann::json(nullptr));

    auto answer = api_request(app, "GET", "/catalog?" + query);
    if (!answer) return answer;
    // Only page 0, 1 or an absent page is stored, all of which query page=1. Failed answers are
    // never cached.
    if (filters.page.value_or(0) <= 1) cache_put(*app.state, key, *answer);
    return answer;
}

}  // namespace tolvane
