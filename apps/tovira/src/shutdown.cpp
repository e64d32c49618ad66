/*
 * Ends the desktop process in order, after asking the user when a close was requested.
 * confirm_exit copies the orchestrator handle out of the shared state and passes it to
 * graceful_shutdown, which stops it, then signals the API server, then exits. The sender is shared
 * and used up by the first shutdown that takes it.
 */
#include "shutdown.hpp"

#include "shell/process_exit.hpp"

#include <iostream>

namespace tovira {

kelvane::async::awaitable<void> graceful_shutdown(
    std::shared_ptr<kelvane::orchestrator::Orchestrator> orchestrator,
    std::optional<SharedApiShutdown> api_shutdown, std::string reason) {
    std::cout << "Graceful shutdown initiated: " << reason << std::endl;
    if (orchestrator) {
        std::cout << "Stopping embedded Kelvane orchestrator..." << std::endl;
        if (auto stopped = co_await orchestrator->stop(); !stopped) {
            std::cerr << "Error stopping orchestrator: " << stopped.error().message() << std::endl;
        }
    }
    if (api_shutdown) {
        auto& state = **api_shutdown;
        auto guard = co_await state.mutex.lock();
        // The exchange happens under the lock and leaves nullopt behind, so of two overlapping
        // shutdowns only one sends.
        if (auto sender = std::exchange(state.value, std::nullopt)) {
            sender->send(std::monostate{});
            std::cout << "API server shutdown signal sent" << std::endl;
        }
    }
    shell::exit_process(0);
}

kelvane::async::awaitable<void> confirm_exit(shell::App& app, SharedStates states) {
    shell::MessageDialog ask{
        shell::DialogKind::Warning, shell::DialogButtons::YesNo, "Confirm Exit",
        "Are you sure you want to close Tovira? This will stop all running services."};
    if (co_await app.dialogs().show(std::move(ask)) != shell::DialogAnswer::Yes) co_return;
    std::shared_ptr<kelvane::orchestrator::Orchestrator> orchestrator;
    {
        auto guard = co_await states.orchestrator->mutex.lock();
        // Only the handle is copied under the lock, so the lock is free again while the
        // orchestrator stops.
        orchestrator = states.orchestrator->value;
    }
    co_await graceful_shutdown(std::move(orchestrator), states.api_shutdown, "user confirmation");
}

}  // namespace tovira
