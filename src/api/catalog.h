#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "state/app_error.h"
#include "state/app_handle.h"

namespace tolvane {

// The page's catalog filters, each optional.
struct CatalogFilters {
    std::optional<std::string> q;
    std::optional<std::string> tag;
    std::optional<std::string> platform;
    std::optional<std::string> sort;
    std::optional<std::uint32_t> page;
};

// The query after "/catalog?": trimmed non-empty filters as key=value (letters and digits
// kept, every other byte %XX), then page=N (0 or absent is 1), joined by "&".
std::string catalog_query(const CatalogFilters& filters);

// Whether the page asked only for the stored first page.
enum class CatalogSource { Store, CacheOnly };

// One catalog page from the store (page 1 is cached), or in CacheOnly mode the stored
// copy or null without any request.
Result<nlohmann::json> api_catalog(const AppHandle& app, const CatalogFilters& filters, CatalogSource source);

}  // namespace tolvane
