// The application's compiled-in configuration: what it is called, its one window, the hosts its
// pages may reach. Read once at start (see context.hpp); a plain value.
#pragma once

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

struct AppConfig {
    std::string product_name = "Tovira";
    std::string version = "0.1.0";
    std::string identifier = "com.rbq.tovira";
    WindowConfig window;
    // Origins the pages may connect to besides their own (the Content-Security-Policy's
    // connect-src): the local API and the hosts the web interface reaches.
    std::vector<std::string> connect_sources;
};

// The configuration this build carries.
AppConfig compiled_config();

}  // namespace tovira::shell
