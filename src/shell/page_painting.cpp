/*
 * Decides whether window "main" paints its page on the GPU or the CPU, from the device files under
 * a root folder and the value of LIBGL_ALWAYS_SOFTWARE, then derives the rasterising mode from
 * that decision. choose_engine_rasteriser turns the pair into the engine's environment variable,
 * and page_painting_by_name reads a painting path given by name.
 */
#include "shell/page_painting.h"

#include <system_error>

#include <stdlib.h>

#include "state/text.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Mesa's reading of a yes/no variable.
bool says_yes(std::string_view value)
{
    // The value is trimmed and lowercased first, so " Yes " counts as yes; anything else,
    // including "0" or an empty value, counts as no.
    auto lower = ascii_lower(trim_white_space(value));
    return lower == "1" || lower == "true" || lower == "yes" || lower == "y";
}

bool has_render_node(const fs::path& device_root)
{
    std::error_code error;
    // The error_code overloads never throw: a missing or unreadable dri folder stops the scan and
    // yields false.
    for (fs::directory_iterator entry(device_root / "dri", error), end; !error && entry != end; entry.increment(error))
        if (entry->path().filename().string().starts_with("renderD")) return true;
    return false;
}

}  // namespace

PagePainting choose_page_painting(const fs::path& device_root, std::optional<std::string_view> always_software)
{
    if (always_software && says_yes(*always_software)) return PagePainting::Cpu;
    std::error_code error;
    // The exists overload with an error_code answers false on failure, so an unreadable device
    // folder leads to CPU painting.
    if (has_render_node(device_root) || fs::exists(device_root / "nvidiactl", error)) return PagePainting::Gpu;
    return PagePainting::Cpu;
}

PageRasterising page_rasterising(PagePainting painting, PagePainting device_choice)
{
    // Hardware only when both values are Gpu: an explicit Gpu choice on a machine whose device
    // check found no GPU still rasterises in software.
    return painting == PagePainting::Cpu || device_choice == PagePainting::Cpu ? PageRasterising::Software
                                                                                : PageRasterising::Hardware;
}

void choose_engine_rasteriser(PagePainting painting, PageRasterising rasterising)
{
    // The last argument 0 keeps a value the user set already.
    if (painting == PagePainting::Gpu && rasterising == PageRasterising::Software)
        ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

std::optional<PagePainting> page_painting_by_name(std::optional<std::string_view> name)
{
    if (!name) return std::nullopt;
    auto lower = ascii_lower(trim_white_space(*name));
    if (lower == "cpu") return PagePainting::Cpu;
    if (lower == "gpu") return PagePainting::Gpu;
    return std::nullopt;
}

}  // namespace tolvane
