// The application's compiled-in configuration: what it is called, its one window, the hosts its
// pages may reach. Read once at start (see context.hpp); a plain value.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovira::shell {

struct WindowConfig {
    std::string label = "main";
    std::string title = "Tovira";
    int width = 1000;  // logical pixels
    int height = 700;
    std::string content = "index.html";  // from the embedded web assets
};

// The update check's settings (update_check.hpp). Endpoint, key and the http switch are
// build-time settings (CMake cache variables TOVIRA_UPDATE_ENDPOINT, TOVIRA_UPDATE_PUBKEY,
// TOVIRA_UPDATE_ALLOW_HTTP); without a key no updater can be built and the check stays silent.
struct UpdaterConfig {
    bool active = true;
    // Release description URLs, tried in order; "{{target}}" and "{{arch}}" are filled in.
    std::vector<std::string> endpoints;
    // Base64 of the minisign public-key file that signs the packages; empty: none.
    std::string pubkey;
    // Test builds only: also http, and then only to loopback hosts (updater/endpoint.hpp).
    bool allow_http = false;
    // The running version, compared with the offered one.
    std::string current_version;
    // The installed tree to replace; empty: the one the running executable lies in.
    std::filesystem::path install_tree;
};

struct AppConfig {
    std::string product_name = "Tovira";
    std::string version = "0.1.0";
    std::string identifier = "com.rbq.tovira";
    WindowConfig window;
    // Origins the pages may connect to besides their own (the Content-Security-Policy's
    // connect-src): the local API and the hosts the web interface reaches.
    std::vector<std::string> connect_sources;
    UpdaterConfig updater;
};

// The configuration this build carries.
AppConfig compiled_config();

}  // namespace tovira::shell
