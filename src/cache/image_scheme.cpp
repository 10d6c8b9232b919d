#include "cache/image_scheme.h"

namespace tolvane {

// Placeholder until the image cache lands: nothing is served.
ImageResponse image_protocol_handler(const AppHandle&, std::string_view webview_label, std::string_view)
{
    if (webview_label != "main") return ImageResponse{403, {}, {}};
    return ImageResponse{404, {}, {}};
}

}  // namespace tolvane
