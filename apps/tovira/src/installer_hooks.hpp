// The installer's operations in the shapes the start-up (ServiceChecks) and the tray
// (TrayOperations) take them: the one place the application ties them to the real installer.
#pragma once

#include "service_mode.hpp"
#include "shared_states.hpp"
#include "shell/app.hpp"
#include "tray.hpp"

namespace tovira {

ServiceChecks installer_checks();

// Installing first releases the embedded back end in `states` (see backend.hpp).
TrayOperations installer_operations(shell::App& app, SharedStates states);

}  // namespace tovira
