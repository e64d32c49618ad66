#include "app/lib.hpp"

#include "app/backend.hpp"
#include "app/inspector.hpp"
#include "app/installer_hooks.hpp"
#include "app/shutdown.hpp"
#include "app/tray.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "shell/context.hpp"
#include "shell/gtk_app.hpp"
#include "shell/log_collector.hpp"
#include "shell/process_exit.hpp"
#include "shell/startup_thread.hpp"
#include "shell/tray_backend.hpp"
#include "updater/update_check.hpp"

#include <glib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tovira {

void handle_second_instance(shell::App& app) {
    if (shell::Window* window = app.window("main")) {
        window->show();
        window->focus();
        window->unminimize();
    }
}

void handle_window_event(shell::App& app, shell::Window&, shell::WindowEvent event,
                         const SharedStates& states) {
    if (event != shell::WindowEvent::CloseRequested) return;
    app.tasks().spawn(confirm_exit(app, states), "confirm exit");
}

namespace {

// The mode as it is now: the tray is built once, for the mode read here (normally still
// Embedded, since the start-up detects only after its first pause).
ServiceMode current_mode(kelvane::async::Runtime& runtime, const SharedStates& states) {
    return runtime.block_on(states.service_mode->get());
}

// The set-up hook, on the main thread before the main loop: the start-up task, the signal
// watcher, the tray, the update check. A tray that cannot be built fails the start.
shell::Result<void> setup_app(shell::GtkShellApp& app, kelvane::async::Runtime& runtime,
                              SharedStates states, std::unique_ptr<shell::TrayIcon>& tray) {
    app.tasks().spawn(initialize_backend(app, states, installer_checks(), BackendSettings{}),
                      "initialize backend");
    app.tasks().spawn(handle_shutdown_signals(states), "shutdown signals");

    ServiceMode mode = current_mode(runtime, states);
    shell::TraySettings settings{
        app.context().config.identifier, tray_tooltip(mode),
        std::filesystem::path(g_get_user_cache_dir()) / "tovira" / "icons"};
    TrayOperations operations = installer_operations(app, states);
    auto built = shell::TrayIcon::create(
        settings, menu_model(mode),
        [&app, operations](std::string_view id) { handle_tray_menu_event(app, id, operations); },
        [&app] { app.quit(); });
    if (!built) return std::unexpected(built.error());
    tray = std::move(*built);

    // The configuration lives as long as the application, so the task may keep a reference.
    app.tasks().spawn(
        updater::check_for_updates(app, false, shell::std_console(), app.context().config.updater),
        "update check");
    return {};
}

}  // namespace

void run() {
    const auto log_collector = shell::install_log_collector();
    std::optional<shell::AppContext> context;
    std::string context_error;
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
    if (!context) {
        shell::fail_app(
            ("the generated application context failed during creation: " + context_error).c_str());
    }

    kelvane::async::Runtime runtime;
    auto inspector = start_inspector(runtime.executor(), log_collector);
    SharedStates states;
    std::unique_ptr<shell::TrayIcon> tray;
    shell::ShellHooks hooks{
        .setup = [&runtime, &states,
                  &tray](shell::GtkShellApp& app) { return setup_app(app, runtime, states, tray); },
        .dispatch = nullptr,  // set below, once the application exists
        .on_close_requested =
            [&states](shell::GtkShellApp& app, shell::Window& window) {
                handle_window_event(app, window, shell::WindowEvent::CloseRequested, states);
            },
        .on_second_instance = [](shell::GtkShellApp& app) { handle_second_instance(app); },
    };
    shell::GtkShellApp* running = nullptr;
    hooks.dispatch = [&running, &states](std::string_view name, kelvane::json::Value args)
        -> std::optional<kelvane::async::awaitable<shell::CommandResult>> {
        if (!running) return std::nullopt;
        return dispatch_app_command(*running, states, name, std::move(args));
    };
    shell::GtkShellApp app(std::move(*context), runtime, std::move(hooks));
    running = &app;
    auto status = app.run();
    if (!status) {
        shell::fail_app(("error while running tovira application: " + status.error()).c_str());
    }
    // The main loop ended on its own (the tray's Quit): the shell's tasks are cancelled and
    // awaited, briefly, then the process ends like every other way out.
    runtime.block_on(stop_tasks(app.tasks(), kTaskStopBound));
    shell::exit_process(*status);
}

}  // namespace tovira
