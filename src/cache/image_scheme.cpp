#include "cache/image_scheme.h"

#include "cache/image_cache.h"
#include "runtime/runtime.h"

namespace tolvane {

ImageResponse image_protocol_handler(const AppHandle& app, std::string_view webview_label, std::string_view path)
{
    // Only the launcher's own page may read the image cache.
    if (webview_label != "main") return ImageResponse{403, {}, {}};
    if (!app.state) return image_response(503, "text/plain", {});
    return serve_image(app, path);
}

void serve_image_request(const AppHandle& app, std::string webview_label, std::string path,
                         std::function<void(ImageResponse)> finish)
{
    app.runtime->spawn_image(
        [app, label = std::move(webview_label), path = std::move(path), finish = std::move(finish)] {
            // Every request is finished, also one whose serving threw (out of memory above all).
            ImageResponse response{500, {}, {}};
            try {
                response = image_protocol_handler(app, label, path);
            } catch (...) {
            }
            finish(std::move(response));
        });
}

}  // namespace tolvane
