/*
 * Runs the start-up as a chain of coroutines. The detected mode leads either to a health wait that
 * only reports its result, or to building, storing, starting and serving an orchestrator, where a
 * failure to build or start ends in a dialog and the end of the process. The orchestrator and the
 * API's stop sender reach other tasks through SharedStates, so the order of the stores decides
 * what a shutdown running at the same time can find. Serving is separate from starting so that a
 * release can return a closure that repeats both on the same orchestrator object.
 */
#include "app/backend.hpp"

#include "api/routes.hpp"
#include "base/async/task.hpp"
#include "orchestrator/core.hpp"
#include "system_service/resource_dir.hpp"
#include "system_service/service_installer.hpp"

#include <string>

namespace tovira {

// When resource_dir() yields nothing, relay_program keeps the default from OrchestratorOptions.
// Whether the relay exists at the built path is not checked here.
kelvane::orchestrator::OrchestratorOptions embedded_orchestrator_options() {
    kelvane::orchestrator::OrchestratorOptions options;
    if (auto dir = resource_dir())
        options.reconciler.controller.relay_program = *dir / "kelvane-logrelay";
    return options;
}

namespace {

struct Failure {
    std::string title;
    std::string first_line;
    std::string reason;
};

// The dialog a moment after the error event, then the end of the process.
kelvane::async::awaitable<void> fail_start(shell::App& app, const BackendSettings& settings,
                                           Failure failure, std::string error) {
    co_await app.clock().sleep(settings.failure_delay);
    shell::MessageDialog dialog{
        shell::DialogKind::Error, shell::DialogButtons::Ok, failure.title,
        failure.first_line + "\n\nError: " + error +
            "\n\nThe application will now exit. Please restart to try again."};
    co_await app.dialogs().show(std::move(dialog));
    co_await graceful_shutdown(nullptr, std::nullopt, failure.reason, settings.ending);
}

kelvane::async::awaitable<void> connect_external(shell::App& app, const ServiceChecks& checks,
                                                 shell::Console& console) {
    console.out("Using external Kelvane service");
    emit_service_event(app, "service:starting", "Connecting to external Kelvane...");
    auto healthy = co_await checks.wait_for_daemon_healthy(&app);
    if (healthy) {
        console.out("✅ External Kelvane is healthy");
        emit_service_event(app, "service:ready", "External Kelvane is ready!");
    } else {
        // An unhealthy service is only reported: the coroutine returns normally, without a dialog
        // or an exit, and the mode stored before this call stays External.
        console.err("External Kelvane service not healthy: " + healthy.error());
        emit_service_event(app, "service:error",
                           "External service not healthy: " + healthy.error());
    }
}

kelvane::async::awaitable<void> start_embedded(shell::App& app, const SharedStates& states,
                                               const BackendSettings& settings) {
    shell::Console& console = *settings.ending.console;
    console.out("Starting embedded Kelvane orchestrator...");
    emit_service_event(app, "service:starting", "Starting embedded Kelvane...");

    kelvane::orchestrator::OrchestratorOptions options = settings.orchestrator_options();
    auto built = co_await kelvane::orchestrator::Orchestrator::with_config(
        app.executor(), settings.orchestrator_config(), std::move(options));
    if (!built) {
        std::string e = built.error().message();
        console.err("❌ Failed to create embedded Kelvane: " + e);
        emit_service_event(app, "service:error", "Failed to create embedded Kelvane: " + e);
        Failure failure{"Orchestrator Initialization Failed",
                        "Failed to initialize Tovira orchestrator.",
                        "orchestrator initialization failed"};
        co_await fail_start(app, settings, std::move(failure), e);
        co_return;
    }
    std::shared_ptr<kelvane::orchestrator::Orchestrator> orchestrator = *built;
    // Other tasks share ownership from here on. A failed start below does not clear the slot, so
    // the shared state still holds the orchestrator while the failure dialog is up.
    co_await states.orchestrator->set(orchestrator);
    if (auto started = co_await orchestrator->start(); !started) {
        std::string e = started.error().message();
        console.err("❌ Failed to start embedded Kelvane: " + e);
        emit_service_event(app, "service:error", "Failed to start embedded Kelvane: " + e);
        Failure failure{"Orchestrator Startup Failed", "Failed to start Tovira orchestrator.",
                        "orchestrator startup failed"};
        co_await fail_start(app, settings, std::move(failure), e);
        co_return;
    }
    console.out("✅ Embedded Kelvane orchestrator started successfully");
    // This returns once the server task is spawned, so "service:ready" means that the orchestrator
    // has started and not that the port is bound.
    co_await serve_embedded_api(app, states, orchestrator, settings);
    emit_service_event(app, "service:ready", "Embedded Kelvane is ready!");
}

}  // namespace

kelvane::async::awaitable<void> serve_embedded_api(
    shell::App& app, const SharedStates& states,
    std::shared_ptr<kelvane::orchestrator::Orchestrator> orchestrator,
    const BackendSettings& settings) {
    shell::Console& console = *settings.ending.console;
    // ApiState holds its own share of the orchestrator, which keeps it alive for the router
    // whatever happens to the caller's pointer.
    kelvane::api::ApiServer server{
        settings.api, kelvane::api::create_router(std::make_shared<const kelvane::api::ApiState>(
                          kelvane::api::ApiState{orchestrator}))};
    auto [stop_tx, stop_rx] = kelvane::async::make_oneshot<std::monostate>();
    // Stored before the task is spawned, so a shutdown can signal the server from its first
    // moment. The order also matters because a sender that is dropped instead of stored would end
    // the serving.
    co_await states.api_shutdown->set(std::move(stop_tx));
    // Announced before the server task binds, so a bind failure always follows the line.
    console.out("✅ API server started on port " + std::to_string(settings.api.bind_address.port()));
    // The task outlives this call and keeps a plain reference to the console, so the object behind
    // settings.ending.console must live as long as the server does.
    app.tasks().spawn(run_api_server(std::move(server), std::move(stop_rx), console), "API server");
}

kelvane::async::awaitable<std::function<kelvane::async::awaitable<void>()>> release_embedded(
    shell::App& app, SharedStates states, BackendSettings settings) {
    // Read with get() and not take(): the stopped orchestrator stays in the shared state, and the
    // returned closure starts that same object again.
    auto orchestrator = co_await states.orchestrator->get();
    if (!orchestrator) co_return nullptr;  // nothing embedded runs
    shell::Console& console = *settings.ending.console;
    // A failed stop is printed and the release goes on, so the API is still told to stop and the
    // caller still receives a closure.
    if (auto stopped = co_await orchestrator->stop(); !stopped) {
        console.err("Error stopping orchestrator: " + stopped.error().message());
    }
    // take() empties the slot, so each stored sender is used at most once. A second release finds
    // nothing to send until serve_embedded_api has stored a new one.
    if (auto sender = co_await states.api_shutdown->take()) sender->send(std::monostate{});
    // The captures live in the closure and not in the coroutine's frame, so the caller must keep
    // the returned function alive until the awaitable it produced has finished. `app` is captured
    // by reference and must outlive it too.
    co_return [&app, states, orchestrator, settings]() -> kelvane::async::awaitable<void> {
        // A failed restart prints its line and returns before the API is served. Unlike the first
        // start, it shows no dialog and does not end the process.
        if (auto started = co_await orchestrator->start(); !started) {
            settings.ending.console->err("❌ Failed to start embedded Kelvane: " +
                                         started.error().message());
            co_return;
        }
        co_await serve_embedded_api(app, states, orchestrator, settings);
    };
}

// The server and the receiver are taken by value because this runs as a spawned task, after the
// coroutine that made them has returned.
kelvane::async::awaitable<void> run_api_server(kelvane::api::ApiServer server,
                                               kelvane::async::OneShotReceiver<std::monostate> stop,
                                               shell::Console& console) {
    auto served =
        co_await kelvane::api::ApiServer::serve_with_shutdown(std::move(server), std::move(stop));
    if (!served) console.err("API server error: " + served.error().message());
}

kelvane::async::awaitable<void> initialize_backend(shell::App& app, SharedStates states,
                                                   ServiceChecks checks, BackendSettings settings) {
    shell::Console& console = *settings.ending.console;
    co_await app.clock().sleep(settings.detection_delay);
    console.out("🚀 Detecting Kelvane service mode...");
    ServiceMode mode = co_await detect_service_mode(checks, console);
    // Stored before either branch runs, so readers of the shared mode see the result while the
    // connection or the start is still in progress.
    co_await states.service_mode->set(mode);
    console.out("📍 Service mode: " + std::string(to_text(mode)));
    emit_service_event(app, "service:mode", to_text(mode));
    if (mode == ServiceMode::External) {
        co_await connect_external(app, checks, console);
    } else {
        co_await start_embedded(app, states, settings);
    }
}

}  // namespace tovira
