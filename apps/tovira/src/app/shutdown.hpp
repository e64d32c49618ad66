// The orderly ends of the desktop process.
//
// graceful_shutdown prints "Graceful shutdown initiated: {reason}", stops the embedded
// orchestrator when there is one ("Stopping embedded Kelvane orchestrator..."; a failure is
// printed on standard error as "Error stopping orchestrator: {e}" and the shutdown goes on),
// sends the API server's stop signal when there is one ("API server shutdown signal sent"), and
// ends the process with status 0 at once: no waiting for the API's drain, other tasks or the
// window.
//
// confirm_exit asks "Confirm Exit" (Yes/No); Yes runs graceful_shutdown with "user
// confirmation", anything else leaves everything as it was. Each close request runs its own.
//
// handle_shutdown_signals waits for the first SIGINT or SIGTERM ("Received Ctrl+C signal" /
// "Received terminate signal") and runs graceful_shutdown with "system signal". From the moment
// it waits, neither signal ends the process by itself, so a second one during a slow shutdown
// changes nothing.
//
// stop_tasks is the end of the application's task group (shell::App::tasks) when the main loop
// ends by itself (the tray's Quit): every task is cancelled and awaited, for at most `bound`, so
// that a task stuck on something that ignores cancellation cannot hold the end up. The three
// ends above run inside one of those tasks and end the process from there at once, so they do
// not join the group: joining would wait for the very task that is ending the process.
#pragma once

#include "app/shared_states.hpp"
#include "base/async/awaitable.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "shell/app.hpp"
#include "shell/console.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovira {

// Where a shutdown writes its lines and how it ends the process; tests record both.
struct Ending {
    shell::Console* console = &shell::std_console();
    std::function<void(int)> exit;  // empty: shell::exit_process
};

kelvane::async::awaitable<void> graceful_shutdown(
    std::shared_ptr<kelvane::orchestrator::Orchestrator> orchestrator,
    std::optional<SharedApiShutdown> api_shutdown, std::string reason, Ending ending = {});

kelvane::async::awaitable<void> confirm_exit(shell::App& app, SharedStates states,
                                             Ending ending = {});

kelvane::async::awaitable<void> handle_shutdown_signals(SharedStates states, Ending ending = {});

inline constexpr std::chrono::seconds kTaskStopBound{1};

kelvane::async::awaitable<void> stop_tasks(kelvane::async::TaskGroup& tasks,
                                           kelvane::async::Duration bound);

}  // namespace tovira
