// The orderly ends of the desktop process.
//
// graceful_shutdown prints "Graceful shutdown initiated: {reason}", stops the embedded
// orchestrator when there is one ("Stopping embedded Kelvane orchestrator..."; a failure is
// printed on standard error as "Error stopping orchestrator: {e}" and the shutdown goes on),
// sends the API server's stop signal when there is one ("API server shutdown signal sent"), and
// ends the process with status 0 at once.
//
// confirm_exit asks "Confirm Exit" (Yes/No); Yes runs graceful_shutdown with "user
// confirmation", anything else leaves everything as it was. Each close request runs its own.
#pragma once

#include "base/async/awaitable.hpp"
#include "shared_states.hpp"
#include "shell/app.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovira {

kelvane::async::awaitable<void> graceful_shutdown(
    std::shared_ptr<kelvane::orchestrator::Orchestrator> orchestrator,
    std::optional<SharedApiShutdown> api_shutdown, std::string reason);

kelvane::async::awaitable<void> confirm_exit(shell::App& app, SharedStates states);

}  // namespace tovira
