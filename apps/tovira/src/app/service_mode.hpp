// How the desktop shell reaches an orchestrator, chosen once per run: inside the desktop
// process (Embedded, the initial value) or through the installed Kelvane system service
// (External), which serves the same API on the same port.
//
// detect_service_mode asks the service manager once whether the system service is installed
// and, if so, probes it once; every step prints its line (see service_mode.cpp). No retry.
// When it is not installed (or the manager cannot say), the same probe runs once too: a Kelvane
// that answers on 127.0.0.1:7333 anyway (`kelvane run`, another desktop's) is taken as the
// external service, with the line "📡 Another Kelvane answers on port 7333: using it as the
// external service"; the mode is then External and nothing embedded is started. A port held by
// something that does not answer as Kelvane leaves the mode Embedded (its API then fails to bind).
#pragma once

#include "base/async/awaitable.hpp"
#include "error/error.hpp"
#include "shell/app.hpp"
#include "shell/console.hpp"
#include "shell/result.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tovira {

enum class ServiceMode : std::uint8_t { Embedded = 0, External = 1 };

// "embedded" or "external": the printed and emitted form.
std::string_view to_text(ServiceMode mode);

// What the start-up asks of the installed system service (the installer's operations; tests
// pass fakes).
struct ServiceChecks {
    std::function<kelvane::async::awaitable<shell::Result<bool>>()> is_service_installed;
    std::function<kelvane::async::awaitable<bool>()> is_daemon_healthy;
    // With an app, the wait reports its progress to the window.
    std::function<kelvane::async::awaitable<shell::Result<void>>(shell::App*)>
        wait_for_daemon_healthy;
};

kelvane::async::awaitable<ServiceMode> detect_service_mode(const ServiceChecks& checks,
                                                           shell::Console& console);

}  // namespace tovira
