#include "support/test_support.h"

#include "http/http_client.h"
#include "state/app_state.h"

namespace tolvane::testing {

namespace fs = std::filesystem;

// Builds an application handle whose state folders lie under root and whose services are this
// object's fakes. Each folder except the games folder is created up front.
TestApp::TestApp(const fs::path& root) : runtime(std::make_unique<Runtime>())
{
    auto state = std::make_shared<AppState>();
    state->data_dir = root / "config";
    state->cache_dir = root / "cache";
    state->local_dir = root / "local";
    state->default_install_dir = root / "local" / "games";
    for (const auto& folder : {state->data_dir, state->cache_dir, state->local_dir}) fs::create_directories(folder);
    state->http = std::make_shared<HttpClient>(api_client_config());
    state->download_http = std::make_shared<HttpClient>(download_client_config());
    app.state = std::move(state);
    app.events = &events;
    app.main_thread = &main_thread;
    app.runtime = runtime.get();
    app.clock = &clock;
    app.opener = &opener;
}

TestApp::~TestApp()
{
    // Finish running tasks before the services they point at go away.
    runtime.reset();
}

}  // namespace tolvane::testing
