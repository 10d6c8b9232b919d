/*
 * Checks how catalog filters turn into a query string and how api_catalog uses the response cache
 * under the key "catalog?" plus that string. catalog_query trims each filter, drops blank ones,
 * percent-encodes the rest in the order q, tag, platform, sort, and always ends with page. The
 * store mode caches only page 1. The cache-only mode answers from that copy without a request, and
 * a failed request leaves it untouched.
 */
#include <gtest/gtest.h>

#include "api/catalog.h"
#include "cache/response_cache.h"
#include "state/json_text.h"
#include "support/fake_store.h"

namespace tolvane {
namespace {

using nlohmann::json;
using testing::json_answer;

TEST(CatalogQuery, TrimsEncodesAndAlwaysEndsWithThePage)
{
    auto filters = [](std::optional<std::string> q, std::optional<std::string> tag, std::optional<std::string> platform,
                      std::optional<std::string> sort, std::optional<std::uint32_t> page) {
        return CatalogFilters{std::move(q), std::move(tag), std::move(platform), std::move(sort), page};
    };
    // Each pair traces one filter set. ' Space Game ' trims to 'Space Game' and its space becomes
    // %20. Even '-', '_', '.', '~', '+' and '/' are encoded. Page 0 becomes 1, and the largest
    // 32-bit page passes unchanged.
    const std::pair<CatalogFilters, std::string> cases[] = {
        {filters({}, {}, {}, {}, {}), "page=1"},
        {filters(" Space Game ", {}, {}, "new", {}), "q=Space%20Game&sort=new&page=1"},
        {filters({}, "rpg", {}, {}, 3), "tag=rpg&page=3"},
        {filters("caf\xC3\xA9", {}, {}, {}, {}), "q=caf%C3%A9&page=1"},
        {filters("a&b=c", {}, "web", {}, {}), "q=a%26b%3Dc&platform=web&page=1"},
        {filters({}, {}, {}, {}, 0), "page=1"},
        {filters({}, {}, {}, {}, 4294967295u), "page=4294967295"},
        {filters("   ", "", "\t\xE3\x80\x80", {}, {}), "page=1"},
        {filters("-_.~+/", {}, {}, {}, {}), "q=%2D%5F%2E%7E%2B%2F&page=1"},
        {filters("\xC2\xA0x y\xE2\x80\x83", {}, {}, {}, {}), "q=x%20y&page=1"},
        {filters("s", "t", "p", "o", 2), "q=s&tag=t&platform=p&sort=o&page=2"},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(catalog_query(given), expected);
}

class ApiCatalog : public testing::StoreTest {
protected:
    // Missing cache files read as the string "absent", so present and missing entries both compare
    // as plain JSON.
    json cached(const std::string& query) { return read_json_file(cache_path(state(), "catalog?" + query)).value_or("absent"); }
};

TEST_F(ApiCatalog, StoresOnlyTheFirstPage)
{
    store.route("GET", "/catalog?q=x&page=1", json_answer(200, R"({"page":1})"));
    store.route("GET", "/catalog?q=x&page=2", json_answer(200, R"({"page":2})"));

    // ' x ' is trimmed, so it hits the same route and cache key as 'x'.
    EXPECT_EQ(api_catalog(app(), {.q = "  x "}, CatalogSource::Store), json({{"page", 1}}));
    EXPECT_EQ(cached("q=x&page=1"), json({{"page", 1}}));
    EXPECT_EQ(api_catalog(app(), {.q = "x", .page = 2}, CatalogSource::Store), json({{"page", 2}}));
    EXPECT_EQ(cached("q=x&page=2"), json("absent"));

    // Cached mode answers the stored copy, or null, and never asks the store.
    auto before = store.requests().size();
    // Page 0 maps to page=1, so the cached first page answers it.
    EXPECT_EQ(api_catalog(app(), {.q = "x", .page = 0}, CatalogSource::CacheOnly), json({{"page", 1}}));
    EXPECT_EQ(api_catalog(app(), {.q = "x", .page = 2}, CatalogSource::CacheOnly), json(nullptr));
    EXPECT_EQ(store.requests().size(), before);
}

TEST_F(ApiCatalog, FailureKeepsTheStoredPage)
{
    cache_put(state(), "catalog?page=1", json{{"old", true}});
    store.route("GET", "/catalog?page=1", json_answer(503, ""));
    auto result = api_catalog(app(), {}, CatalogSource::Store);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, 503);
    EXPECT_EQ(cached("page=1"), json({{"old", true}}));
}

}  // namespace
}  // namespace tolvane
