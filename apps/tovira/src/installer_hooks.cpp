/*
 * Wraps the installer's functions in lambdas that fill the two tables of callbacks, so their users
 * never call the installer directly.
 */
#include "installer_hooks.hpp"

#include "backend.hpp"
#include "service_installer.hpp"

namespace tovira {

ServiceChecks installer_checks() {
    return {
        .is_service_installed = [] { return is_service_installed(); },
        .is_daemon_healthy = [] { return is_daemon_healthy(); },
        .wait_for_daemon_healthy = [](shell::App* app) { return wait_for_daemon_healthy(app); },
    };
}

// The release_embedded closure holds `app` by reference, so `app` must outlive the returned
// operations; `states` is copied into it.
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

}  // namespace tovira
