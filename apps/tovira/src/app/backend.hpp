// The back end's start-up, once per run: wait a moment, detect the service mode, then either
// wait for the installed system service (External) or build and start the orchestrator inside
// the desktop process together with its REST API (Embedded). Progress goes to the console and,
// as "service:" events whose payload is one JSON string, to the window.
//
//   spawn(executor, initialize_backend(app, states, checks, BackendSettings{}));
//
// Embedded: the orchestrator is stored in SharedOrchestrator before it starts (a shutdown
// during the start stops it); the API's stop signal is stored only after a successful start.
// A failure to build or start the orchestrator prints its line, emits "service:error", shows an
// error dialog `failure_delay` later and ends the process through graceful_shutdown (exit 0).
// The API server runs on its own task; "✅ API server started on port 7333" comes before it has
// bound, and a bind failure is printed later as "API server error: {e}", the orchestrator
// running on without an API.
// External: there is no fall-back to the embedded mode; the desktop runs neither an
// orchestrator nor an API server.
#pragma once

#include "api/server.hpp"
#include "app/service_mode.hpp"
#include "app/shared_states.hpp"
#include "app/shutdown.hpp"
#include "base/async/awaitable.hpp"
#include "base/async/oneshot.hpp"
#include "orchestrator/config.hpp"
#include "orchestrator/core.hpp"
#include "shell/app.hpp"
#include "shell/console.hpp"

#include <chrono>
#include <functional>
#include <variant>

namespace tovira {

// The embedded orchestrator's options: kelvane-logrelay from the resource directory.
kelvane::orchestrator::OrchestratorOptions embedded_orchestrator_options();

struct BackendSettings {
    std::chrono::milliseconds detection_delay{200};
    std::chrono::milliseconds failure_delay{3000};
    // Read when the orchestrator is built (its directories follow the environment).
    std::function<kelvane::orchestrator::OrchestratorConfig()> orchestrator_config =
        &kelvane::orchestrator::OrchestratorConfig::defaults;
    // The services' log relay is the one in the resource directory (the desktop executable has
    // none beside it, where kelvane keeps its own).
    std::function<kelvane::orchestrator::OrchestratorOptions()> orchestrator_options =
        &embedded_orchestrator_options;
    kelvane::api::ApiServerConfig api;  // 127.0.0.1:7333
    Ending ending;
};

kelvane::async::awaitable<void> initialize_backend(shell::App& app, SharedStates states,
                                                   ServiceChecks checks, BackendSettings settings);

// Starts the API server over `orchestrator` on a task of its own, its stop signal stored in
// SharedApiShutdown ("✅ API server started on port 7333" first).
kelvane::async::awaitable<void> serve_embedded_api(
    shell::App& app, const SharedStates& states,
    std::shared_ptr<kelvane::orchestrator::Orchestrator> orchestrator,
    const BackendSettings& settings);

// Stops the embedded orchestrator and its API (before the system service is installed: its
// health wait must not be answered by our own API). Yields what starts both again, or nullptr
// when nothing embedded runs.
kelvane::async::awaitable<std::function<kelvane::async::awaitable<void>()>> release_embedded(
    shell::App& app, SharedStates states, BackendSettings settings);

// Serves until the stop signal arrives or its sender is dropped; an error is printed as
// "API server error: {e}".
kelvane::async::awaitable<void> run_api_server(kelvane::api::ApiServer server,
                                               kelvane::async::OneShotReceiver<std::monostate> stop,
                                               shell::Console& console);

}  // namespace tovira
