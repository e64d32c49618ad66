#include "app/service_mode.hpp"

namespace tovira {

std::string_view to_text(ServiceMode mode) {
    return mode == ServiceMode::External ? "external" : "embedded";
}

kelvane::async::awaitable<ServiceMode> detect_service_mode(const ServiceChecks& checks,
                                                           shell::Console& console) {
    console.out("🔍 Detecting service mode...");
    ServiceMode mode = ServiceMode::Embedded;
    auto installed = co_await checks.is_service_installed();
    if (!installed) {
        console.out("⚠️  Error checking service installation: " + installed.error());
    } else if (!*installed) {
        console.out("❌ No external service installation found");
    } else {
        console.out("✅ External service found in system service manager");
        bool healthy = co_await checks.is_daemon_healthy();
        console.out(std::string("🏥 External service health check: ") +
                    (healthy ? "healthy" : "not healthy"));
        if (healthy) {
            console.out("📡 Using external Kelvane service");
            mode = ServiceMode::External;
        } else {
            console.out(
                "⚠️  External service installed but not healthy, will use embedded mode");
        }
    }
    // Not installed (or not known to be): a Kelvane that answers on the port all the same, such
    // as `kelvane run`, is used as the external one. Starting our own beside it would leave ours
    // without an API (the port is taken) and the window showing the other's services as ours.
    if (mode == ServiceMode::Embedded && (!installed || !*installed) &&
        co_await checks.is_daemon_healthy()) {
        console.out("📡 Another Kelvane answers on port 7333: using it as the external service");
        mode = ServiceMode::External;
    }
    if (mode == ServiceMode::Embedded) console.out("💻 Using embedded Kelvane mode");
    co_return mode;
}

}  // namespace tovira
