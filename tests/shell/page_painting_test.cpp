/*
 * Tests for choosing how the web page is painted and rasterised. choose_page_painting looks in a
 * device folder for a render node or another graphics device, and picks Gpu unless a
 * software-rendering value is truthy. page_rasterising combines two painting values and gives
 * Hardware only when both are Gpu. choose_engine_rasteriser then sets the engine's CPU-rendering
 * variable in one combination, keeping any value the user set. page_painting_by_name parses a
 * trimmed name, ignoring case.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/page_painting.h"
#include "support/test_support.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

struct PaintingCase {
    std::string name;
    // These paths are relative to the temporary dev folder, and each is created as a one-byte
    // file.
    std::vector<std::string> devices;  // files made under the device folder
    // The software-rendering value passed to the chooser, or nullopt for an unset variable.
    std::optional<std::string> always_software;
    PagePainting expected;
};

TEST(PagePainting, GpuOnlyWithAGraphicsDeviceAndNoSoftwareRendering)
{
    // A card node alone gives Cpu, while a render node or the control device gives Gpu. Truthy
    // values such as "1" or a padded " True " force Cpu; "0" or an empty value leave Gpu.
    const std::vector<PaintingCase> cases = {
        {"no device folder at all", {}, std::nullopt, PagePainting::Cpu},
        {"a display card without a render node", {"dri/card0"}, std::nullopt, PagePainting::Cpu},
        {"a render node", {"dri/card0", "dri/renderD128"}, std::nullopt, PagePainting::Gpu},
        {"the NVIDIA control device", {"nvidiactl"}, std::nullopt, PagePainting::Gpu},
        {"a render node, software forced", {"dri/renderD128"}, "1", PagePainting::Cpu},
        {"a render node, software forced in words", {"dri/renderD128"}, " True ", PagePainting::Cpu},
        {"a render node, software turned off", {"dri/renderD128"}, "0", PagePainting::Gpu},
        {"a render node, software variable empty", {"dri/renderD128"}, "", PagePainting::Gpu},
    };
    for (const auto& entry : cases) {
        testing::TempDir dir;
        fs::path root = dir / "dev";
        for (const auto& device : entry.devices) {
            fs::create_directories((root / device).parent_path());
            // The chooser is given only a folder, so an ordinary one-byte file at the device's
            // path is what it finds.
            std::ofstream(root / device).put('\0');
        }
        std::optional<std::string_view> software;
        // The string_view points into the case's own string, which outlives the call.
        if (entry.always_software) software = *entry.always_software;
        EXPECT_EQ(choose_page_painting(root, software), entry.expected) << entry.name;
    }
}

TEST(PagePainting, SoftwareUnlessOpenGlRunsOnAGpu)
{
    using enum PagePainting;
    // The result is Hardware only when both arguments are Gpu; any Cpu gives Software.
    EXPECT_EQ(page_rasterising(Gpu, Gpu), PageRasterising::Hardware);
    EXPECT_EQ(page_rasterising(Cpu, Gpu), PageRasterising::Software);  // CPU painting asked for on a GPU machine
    EXPECT_EQ(page_rasterising(Gpu, Cpu), PageRasterising::Software);  // OpenGL forced where there is no GPU
    EXPECT_EQ(page_rasterising(Cpu, Cpu), PageRasterising::Software);
}

TEST(PagePainting, EngineRasterisesOnTheCpuOnlyUnderOpenGlWithoutAGpu)
{
    constexpr const char* VARIABLE = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    struct Case {
        PagePainting painting;
        PageRasterising rasterising;
        const char* users_value;  // set before the call, or nullptr
        const char* expected;     // the variable after the call, or nullptr
    };
    using enum PagePainting;
    // The variable is set to "1" only for Gpu painting with Software rasterising. A value the user
    // already set is kept as is, and the other combinations leave an unset variable unset.
    const Case cases[] = {
        {Gpu, PageRasterising::Software, nullptr, "1"},
        {Gpu, PageRasterising::Software, "0", "0"},  // the user's own choice stands
        {Gpu, PageRasterising::Hardware, nullptr, nullptr},
        {Cpu, PageRasterising::Software, nullptr, nullptr},
    };
    for (const auto& entry : cases) {
        if (entry.users_value) ::setenv(VARIABLE, entry.users_value, 1);
        else ::unsetenv(VARIABLE);
        choose_engine_rasteriser(entry.painting, entry.rasterising);
        const char* now = std::getenv(VARIABLE);
        // Presence and value are compared together, so an unset variable must stay unset rather
        // than become empty.
        EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt,
                  entry.expected ? std::optional<std::string>(entry.expected) : std::nullopt)
            << static_cast<int>(entry.painting) << " " << static_cast<int>(entry.rasterising);
    }
    ::unsetenv(VARIABLE);
}

TEST(PagePainting, ANamedPathIsCpuOrGpuInAnyCaseAndNothingElse)
{
    EXPECT_EQ(page_painting_by_name("cpu"), PagePainting::Cpu);
    // Names are trimmed and matched regardless of case; any other name, an empty one or an absent
    // one gives nullopt.
    EXPECT_EQ(page_painting_by_name(" GPU "), PagePainting::Gpu);
    EXPECT_EQ(page_painting_by_name("gl"), std::nullopt);
    EXPECT_EQ(page_painting_by_name(""), std::nullopt);
    EXPECT_EQ(page_painting_by_name(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tolvane
