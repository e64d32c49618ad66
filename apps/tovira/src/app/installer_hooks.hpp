// The installer's operations in the shapes the start-up (ServiceChecks) and the tray
// (TrayOperations) take them: the one place the application ties them to the real installer.
#pragma once

#include "app/service_mode.hpp"
#include "app/shared_states.hpp"
#include "app/tray.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"

#include <optional>
#include <string_view>

namespace tovira {

ServiceChecks installer_checks();

// Installing first releases the embedded back end in `states` (see backend.hpp).
TrayOperations installer_operations(shell::App& app, SharedStates states);

// The page's five commands (the installer's dispatcher); "setup_daemon_service" releases the
// embedded back end first, as the tray's install does, and resumes it when the set-up fails.
std::optional<kelvane::async::awaitable<shell::CommandResult>> dispatch_app_command(
    shell::App& app, const SharedStates& states, std::string_view name, kelvane::json::Value args);

}  // namespace tovira
