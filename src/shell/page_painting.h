#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvane {

// How window "main" paints its page: through OpenGL, or with the engine's own CPU painter.
enum class PagePainting { Gpu, Cpu };

// Without a GPU (no render node under `device_root`/dri, no NVIDIA control device) or with Mesa
// told to draw in software, OpenGL is a software rasteriser whose shader compiles hold up the
// first paint by seconds: the page paints on the CPU instead. `always_software` is the value of
// LIBGL_ALWAYS_SOFTWARE.
PagePainting choose_page_painting(const std::filesystem::path& device_root, std::optional<std::string_view> always_software);

// Where the page's pixels come from: a GPU, or software (the CPU painter, or an OpenGL that is a
// software rasteriser because the machine has no GPU). Software redraws every frame of a motion
// on the CPU, so the page then keeps still at rest.
enum class PageRasterising { Hardware, Software };

// Software when the page paints on the CPU or the device choice found no GPU.
PageRasterising page_rasterising(PagePainting painting, PagePainting device_choice);

// OpenGL without a GPU composites in software, and the engine's GPU rasteriser on top of it
// costs about twice the CPU of its CPU rasteriser: there the engine is told to rasterise on the
// CPU and composite with OpenGL. Sets the engine's variable unless the user set it; call it
// before any thread starts and before the first web process, which inherits it.
void choose_engine_rasteriser(PagePainting painting, PageRasterising rasterising);

// A painting path asked for by name ("cpu" or "gpu", any case), for measuring either path on any
// machine; nothing for an absent or unknown name.
std::optional<PagePainting> page_painting_by_name(std::optional<std::string_view> name);

}  // namespace tolvane
