// The application context: the compiled-in configuration and the index of the embedded web
// interface, built once at start (on the start-up thread) and read-only afterwards.
#pragma once

#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/result.hpp"

#include <expected>
#include <string>

namespace tovira::shell {

struct AppContext {
    AppConfig config;
    AssetIndex assets;
};

// Fails when the embedded interface has no index.html; the error says what is missing.
Result<AppContext> build_context();

}  // namespace tovira::shell
