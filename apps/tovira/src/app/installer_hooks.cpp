/*
 * Fills the callback tables of the start-up and the tray with calls to the installer, and adds a
 * step to one of the page's commands. That command's set-up is wrapped so that the embedded back
 * end is released first and started again if the set-up fails.
 */
#include "app/installer_hooks.hpp"

#include "app/backend.hpp"
#include "system_service/service_installer.hpp"

namespace tovira {

ServiceChecks installer_checks() {
    return {
        .is_service_installed = [] { return is_service_installed(); },
        .is_daemon_healthy = [] { return is_daemon_healthy(); },
        .wait_for_daemon_healthy = [](shell::App* app) { return wait_for_daemon_healthy(app); },
    };
}

// The release callback keeps a reference to `app`, which must outlive the table, while its copy of
// `states` shares the same underlying values.
TrayOperations installer_operations(shell::App& app, SharedStates states) {
    return {
        .setup_daemon_service = [](shell::App& a) { return setup_daemon_service_internal(a); },
        .start_daemon_service = [] { return start_daemon_service(nullptr); },
        .stop_daemon_service = [] { return stop_daemon_service(); },
        .uninstall_daemon_service = [] { return uninstall_daemon_service(); },
        .release_embedded = [&app,
                             states] { return release_embedded(app, states, BackendSettings{}); },
    };
}

namespace {

kelvane::async::awaitable<shell::CommandResult> setup_releasing_embedded(
    shell::App& app, SharedStates states, kelvane::async::awaitable<shell::CommandResult> setup) {
    auto resume = co_await release_embedded(app, states, BackendSettings{});
    shell::CommandResult result = co_await std::move(setup);
    // `resume` is empty when nothing embedded was running. After a successful set-up it is dropped
    // unused, leaving the port to the installed service.
    if (!result && resume) co_await resume();
    co_return result;
}

}  // namespace

std::optional<kelvane::async::awaitable<shell::CommandResult>> dispatch_app_command(
    shell::App& app, const SharedStates& states, std::string_view name, kelvane::json::Value args) {
    auto command = dispatch_command(app, name, std::move(args));
    // An unknown name stays nullopt, and the other commands pass through unwrapped.
    if (!command || name != "setup_daemon_service") return command;
    return setup_releasing_embedded(app, states, std::move(*command));
}

}  // namespace tovira
