#include "shell/config.hpp"

namespace tovira::shell {

AppConfig compiled_config() {
    AppConfig config;
    // The API answers on 127.0.0.1:7333; pages may name it either way.
    config.connect_sources = {"http://127.0.0.1:7333", "http://localhost:7333"};
    return config;
}

}  // namespace tovira::shell
