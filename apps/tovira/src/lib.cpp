/*
 * Runs the desktop application from start to exit. run() builds the context on a separate thread,
 * creates the runtime and the shared states, wires the window callbacks and then stays in the main
 * loop until it ends. The callbacks either raise the main window or start the exit question as a
 * coroutine.
 */
#include "lib.hpp"

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "shell/context.hpp"
#include "shell/gtk_app.hpp"
#include "shell/inspector.hpp"
#include "shell/log_collector.hpp"
#include "shell/process_exit.hpp"
#include "shell/startup_thread.hpp"
#include "shutdown.hpp"

#include <iostream>
#include <optional>
#include <string>

namespace tovira {

void handle_second_instance(shell::App& app) {
    // With no main window the second start changes nothing here.
    if (shell::Window* window = app.window("main")) {
        window->show();
        window->focus();
        window->unminimize();
    }
}

void handle_window_event_close(shell::App& app, const SharedStates& states) {
    // This callback cannot await, so the question runs as a detached coroutine. confirm_exit takes
    // `states` by value and keeps its own copy, but `app` by reference, so `app` must outlive the
    // dialog.
    kelvane::async::spawn(app.executor(), confirm_exit(app, states), "confirm exit").detach();
}

void run() {
    const auto log_collector = shell::install_log_collector();
    std::optional<shell::AppContext> context;
    std::string context_error;
    // The lambda leaves its result in `context` or `context_error`, both in this frame; they are
    // read only after the call has returned.
    auto started = shell::run_on_own_thread([&] {
        auto built = shell::build_context();
        if (built) {
            context.emplace(std::move(*built));
        } else {
            context_error = built.error();
        }
    });
    if (!started) {
        shell::fail_app(("unable to create thread with 8MiB stack: " + started.error()).c_str());
    }
    // The thread ran but the build failed. fail_app must not return, since `*context` is used
    // below.
    if (!context) {
        shell::fail_app(
            ("the generated application context failed during creation: " + context_error).c_str());
    }

    // The runtime comes first because both the inspector and the application are built on it.
    kelvane::async::Runtime runtime;
    auto inspector = shell::start_inspector(runtime.executor(), log_collector);
    // Declared before `app` because the close callback holds it by reference and must not outlive
    // it.
    SharedStates states;
    shell::ShellHooks hooks{
        .setup = [](shell::GtkShellApp&) -> std::expected<void, std::string> { return {}; },
        .dispatch = [](std::string_view, kelvane::json::Value)
            -> std::optional<kelvane::async::awaitable<shell::CommandResult>> {
            return std::nullopt;
        },
        .on_close_requested = [&states](shell::GtkShellApp& app,
                                        shell::Window&) { handle_window_event_close(app, states); },
        .on_second_instance = [](shell::GtkShellApp& app) { handle_second_instance(app); },
    };
    shell::GtkShellApp app(std::move(*context), runtime, std::move(hooks));
    auto status = app.run();
    if (!status) {
        shell::fail_app(("error while running tovira application: " + status.error()).c_str());
    }
    // The main loop ended on its own (the application quit): end like every other way out.
    shell::exit_process(*status);
}

}  // namespace tovira
