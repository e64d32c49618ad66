// How the desktop shell reaches an orchestrator, chosen once per run: inside the desktop
// process (Embedded, the initial value) or through the installed Kelvane system service
// (External), which serves the same API on the same port.
//
// detect_service_mode asks the service manager once whether the system service is installed
// and, if so, probes it once; every step prints its line (see service_mode.cpp). No retry.
#pragma once

#include "base/async/awaitable.hpp"
#include "console.hpp"
#include "shell/app.hpp"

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
    std::function<kelvane::async::awaitable<std::expected<bool, std::string>>()>
        is_service_installed;
    std::function<kelvane::async::awaitable<bool>()> is_daemon_healthy;
    // With an app, the wait reports its progress to the window.
    std::function<kelvane::async::awaitable<std::expected<void, std::string>>(shell::App*)>
        wait_for_daemon_healthy;
};

kelvane::async::awaitable<ServiceMode> detect_service_mode(const ServiceChecks& checks,
                                                           Console& console);

}  // namespace tovira
