// The tray menu: which rows it has in each mode (menu_model), what a choice does
// (handle_tray_menu_event), and the four service actions, each a task of its own that talks to
// the user through dialogs and calls the installer's operations.
//
// Embedded: "Mode: Embedded ⚡" (disabled), "Install as Service", "Show Window", "Quit".
// External: "Mode: External 🔗" (disabled), "Start Service", "Stop Service",
// "Uninstall Service", "Show Window", "Quit". Separators after the mode line, after the service
// rows and after "Show Window". The menu is built once, for the mode read at set-up.
//
// Quit ends the application at once: no confirmation, no graceful shutdown; the services the
// embedded orchestrator started keep running in their own process groups and are adopted
// again at the next start.
#pragma once

#include "app/service_mode.hpp"
#include "base/async/awaitable.hpp"
#include "error/error.hpp"
#include "shell/app.hpp"
#include "shell/result.hpp"
#include "shell/tray_backend.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovira {

std::vector<shell::MenuEntry> menu_model(ServiceMode mode);

// "Tovira - embedded mode" / "Tovira - external mode".
std::string tray_tooltip(ServiceMode mode);

using Outcome = shell::Result<void>;  // the installer's results

// What the actions need of the installer (tests pass fakes).
struct TrayOperations {
    // The whole install-or-start procedure, reporting its progress to the window.
    std::function<kelvane::async::awaitable<Outcome>(shell::App&)> setup_daemon_service;
    std::function<kelvane::async::awaitable<Outcome>()> start_daemon_service;
    std::function<kelvane::async::awaitable<Outcome>()> stop_daemon_service;
    std::function<kelvane::async::awaitable<Outcome>()> uninstall_daemon_service;
    // Before installing: stop the embedded orchestrator and its API, so the health wait can
    // only be answered by the system service. Returns what resumes them if the install fails.
    std::function<kelvane::async::awaitable<std::function<kelvane::async::awaitable<void>()>>()>
        release_embedded;
};

kelvane::async::awaitable<void> install_service(shell::App& app, TrayOperations ops);
kelvane::async::awaitable<void> start_service(shell::App& app, TrayOperations ops);
kelvane::async::awaitable<void> stop_service(shell::App& app, TrayOperations ops);
kelvane::async::awaitable<void> uninstall_service(shell::App& app, TrayOperations ops);

// "show_window" shows and focuses the window "main"; the four service rows spawn their action;
// every other id is ignored.
void handle_tray_menu_event(shell::App& app, std::string_view id, const TrayOperations& ops);

}  // namespace tovira
