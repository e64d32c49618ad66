#include "shell/config.hpp"

#include <algorithm>
#include <string_view>

#include "shell/ui_settings.hpp"
#include "shell/update_settings.hpp"

namespace tovira::shell {

AppConfig compiled_config() {
    AppConfig config;
    // The API answers on 127.0.0.1:7333; pages may name it either way. The interface also
    // reads the status of the services it runs on their own local ports (the sync service's),
    // and signs in at the maker's back end for the sync set-up.
    config.connect_sources = {"http://127.0.0.1:7333", "http://localhost:7333",
                              "http://localhost:*"};
    for (std::string_view origin : {ui_settings::api_origin, ui_settings::backend_origin}) {
        if (origin.empty()) continue;
        if (std::ranges::find(config.connect_sources, origin) == config.connect_sources.end()) {
            config.connect_sources.emplace_back(origin);
        }
    }
    config.updater.endpoints = {std::string(update_settings::endpoint)};
    config.updater.pubkey = update_settings::pubkey;
    config.updater.allow_http = update_settings::allow_http;
    config.updater.current_version = config.version;
    return config;
}

}  // namespace tovira::shell
