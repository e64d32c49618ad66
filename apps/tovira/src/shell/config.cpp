#include "shell/config.hpp"

#include "shell/update_settings.hpp"

namespace tovira::shell {

AppConfig compiled_config() {
    AppConfig config;
    // The API answers on 127.0.0.1:7333; pages may name it either way.
    config.connect_sources = {"http://127.0.0.1:7333", "http://localhost:7333"};
    config.updater.endpoints = {std::string(update_settings::endpoint)};
    config.updater.pubkey = update_settings::pubkey;
    config.updater.allow_http = update_settings::allow_http;
    config.updater.current_version = config.version;
    return config;
}

}  // namespace tovira::shell
