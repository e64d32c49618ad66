/*
 * Ends the process in order: a Yes in the exit dialog, or the first SIGINT or SIGTERM, leads to
 * graceful_shutdown, which stops the orchestrator, signals the API server and exits with status 0.
 * Both triggers fetch the orchestrator from the shared states only once the shutdown is certain.
 * stop_tasks is the separate, time-limited end of a task group.
 */
#include "app/shutdown.hpp"

#include "base/log.hpp"
#include "shell/process_exit.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>

namespace tovira {

namespace {
constexpr std::string_view kTarget = "tovira::shutdown";
}  // namespace

kelvane::async::awaitable<void> graceful_shutdown(
    std::shared_ptr<kelvane::orchestrator::Orchestrator> orchestrator,
    std::optional<SharedApiShutdown> api_shutdown, std::string reason, Ending ending) {
    // `ending.console` must not be null; the default is the standard console.
    shell::Console& console = *ending.console;
    console.out("Graceful shutdown initiated: " + reason);
    if (orchestrator) {
        console.out("Stopping embedded Kelvane orchestrator...");
        if (auto stopped = co_await orchestrator->stop(); !stopped) {
            console.err("Error stopping orchestrator: " + stopped.error().message());
        }
    }
    if (api_shutdown) {
        // take() may yield no sender; then nothing is sent and no line is printed.
        if (auto sender = co_await (*api_shutdown)->take()) {
            sender->send(std::monostate{});  // a server that has gone is no error
            console.out("API server shutdown signal sent");
        }
    }
    if (ending.exit) {
        ending.exit(0);
    } else {
        shell::exit_process(0);
    }
}

kelvane::async::awaitable<void> confirm_exit(shell::App& app, SharedStates states, Ending ending) {
    shell::MessageDialog ask{
        shell::DialogKind::Warning, shell::DialogButtons::YesNo, "Confirm Exit",
        "Are you sure you want to close Tovira? This will stop all running services."};
    // Closed, as after Escape, counts as a refusal just like No.
    if (co_await app.dialogs().show(std::move(ask)) != shell::DialogAnswer::Yes) co_return;
    auto orchestrator = co_await states.orchestrator->get();
    co_await graceful_shutdown(std::move(orchestrator), states.api_shutdown, "user confirmation",
                               std::move(ending));
}

kelvane::async::awaitable<void> handle_shutdown_signals(SharedStates states, Ending ending) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::signal_set signals(executor);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (ec) {
        ending.console->err("failed to install Ctrl+C handler: " + ec.message());
        co_return;
    }
    // A failure here returns and destroys `signals`, which also undoes the SIGINT registration
    // made above.
    signals.add(SIGTERM, ec);
    if (ec) {
        ending.console->err("failed to install signal handler: " + ec.message());
        co_return;
    }
    // `signals` has to stay in scope until graceful_shutdown is done, since destroying it would
    // undo both registrations.
    int signal = co_await signals.async_wait(boost::asio::use_awaitable);
    ending.console->out(signal == SIGINT ? "Received Ctrl+C signal" : "Received terminate signal");
    auto orchestrator = co_await states.orchestrator->get();
    co_await graceful_shutdown(std::move(orchestrator), states.api_shutdown, "system signal",
                               std::move(ending));
}

kelvane::async::awaitable<void> stop_tasks(kelvane::async::TaskGroup& tasks,
                                           kelvane::async::Duration bound) {
    // Cancelling comes before waiting, or a task that runs until told to stop would use up the
    // whole bound.
    tasks.cancel();
    const bool all_ended = co_await kelvane::async::with_timeout(tasks.wait(), bound);
    if (!all_ended) {
        KV_LOG_WARN(kTarget, "{} task(s) still running at exit", tasks.size());
    }
}

}  // namespace tovira
