// api/handlers/health: Probe endpoints for outside supervisors: liveness and readiness, in plain
// text ("text/plain; charset=utf-8", each body one line ending in "\n"). They log nothing.
//
//   GET /livez   200 "ok\n" while the orchestrator runs, else 503 "not alive\n"
//   GET /readyz  503 "orchestrator not running\n" when it does not run; otherwise readiness()
//                of the reconciler's last successful cycle and the current time
//
// Each handler takes the shared orchestrator; the request itself (query, body) is not read.
//
// Beside each handler stands its description in the API document (api/openapi.hpp):
// `<handler>_operation()` builds its operation object (without tags). The probes refer to no
// component, so they have no schema list.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/openapi.hpp"
#include "base/async/awaitable.hpp"
#include "base/json/value.hpp"
#include "base/time.hpp"
#include "http/message.hpp"
#include "orchestrator/core.hpp"

namespace kelvane::api::handlers::health {

using Orchestrator = std::shared_ptr<::kelvane::orchestrator::Orchestrator>;

// A running orchestrator whose last successful cycle lies further back than this is not ready.
inline constexpr std::chrono::seconds kReadinessWindow{120};

struct ProbeAnswer {
    http::Status status = http::Status::ok;
    std::string body;

    bool operator==(const ProbeAnswer&) const = default;
};

// The readiness of a running orchestrator. No successful cycle yet is ready (the first cycle
// may still be under way); exactly kReadinessWindow ago is still ready; longer ago gives 503
// "no successful reconciliation in {s}s\n" with the whole seconds elapsed. A last success after
// `now` (the clock was set back) counts as the longest possible wait, 18446744073709551615 s.
ProbeAnswer readiness(std::optional<base::UtcTime> last_success, base::UtcTime now);

// GET /livez
async::awaitable<http::Response> livez(Orchestrator orch);
json::Value livez_operation();
// GET /readyz
async::awaitable<http::Response> readyz(Orchestrator orch);
json::Value readyz_operation();

// The API document's entries of these endpoints (tag "health"); the probes refer to no schema.
std::vector<OperationEntry> openapi_operations();

}  // namespace kelvane::api::handlers::health
