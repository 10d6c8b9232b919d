// The sample store's catalog query: any query over the bundled catalog or over any catalog text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fixtures/fixture_catalog.h"
#include "fuzz_support.h"

using namespace tolvane;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    // The first input byte chooses between the bundled catalog and a catalog written from the rest
    // of the input.
    const bool bundled = input.ConsumeBool();
    std::map<std::string, std::string> query;
    // One input bit decides whether each query key is present. A present key gets a value of up to
    // 64 bytes.
    for (const char* key : {"q", "tag", "platform", "sort", "page"})
        if (input.ConsumeBool()) query[key] = input.ConsumeRandomLengthString(64);

    std::filesystem::path folder = TOLVANE_FIXTURES_DIR;
    if (!bundled) {
        folder = fuzz::scratch_folder();
        // The remaining bytes become catalog.json in the scratch folder, replacing the previous
        // run's catalog.
        fuzz::scratch_file("catalog.json", input.ConsumeRemainingBytesAsString());
    }
    auto page = fixture_catalog(folder, query);

    const auto& games = page.at("games");
    const auto number = page.at("page").get<std::uint64_t>();
    const auto pages = page.at("pages").get<std::uint64_t>();
    const auto total = page.at("total").get<std::uint64_t>();
    require(games.is_array() && games.size() <= CATALOG_PAGE_SIZE, "a page holds at most a page of games");
    // Even an empty or out-of-range page request must yield a page number between 1 and pages, so
    // pages is at least 1.
    require(number >= 1 && number <= pages, "the page is one of the pages");
    // For example, with a page size of 30, page 2 holding 5 games needs a total of at least 35.
    require((number - 1) * CATALOG_PAGE_SIZE + games.size() <= total, "a page holds no more than the total");
    return 0;
}
