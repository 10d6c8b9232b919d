#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "state/app_handle.h"

namespace tolvane {

// One answer of the "timg" image scheme.
struct ImageResponse {
    std::uint16_t status = 0;
    HttpHeaders headers;
    std::string body;
};

// Serves one image request of the page. Runs on a task thread (it may fetch over the
// network); the shell finishes the request on the main thread. `webview_label` names the
// asking view: only "main" is served. `path` is the URL path after the host, without the
// leading "/" (the hexadecimal form of the image URL).
ImageResponse image_protocol_handler(const AppHandle& app, std::string_view webview_label, std::string_view path);

// The same request served on the runtime's image pool, so page commands never wait behind
// images; `finish` runs on that pool's thread.
void serve_image_request(const AppHandle& app, std::string webview_label, std::string path,
                         std::function<void(ImageResponse)> finish);

}  // namespace tolvane
