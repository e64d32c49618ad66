// Sample instance markers shared by the reconciler record and store tests.
#pragma once

#include <string>

#include "base/time.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler::test {

// 2025-01-31T08:15:42Z plus `nanos`.
inline UtcTime at(std::int64_t nanos = 0) {
    // The parse result is dereferenced unchecked, which holds because the literal is a fixed,
    // well-formed time. The offset gives sub-second times: `at(500'000'000)` is 08:15:42.5Z.
    return *base::parse_rfc3339("2025-01-31T08:15:42Z") + std::chrono::nanoseconds(nanos);
}

// Fills `process` and leaves `static_info` unset; `static_marker` does the reverse. All times are
// fixed, so two calls with the same name give the same values.
inline InstanceMarker binary_marker(std::string name = "web") {
    InstanceMarker m;
    m.service_name = std::move(name);
    m.service_type = "binary";
    m.service_runtime_hash = "abc123";
    ProcessInfo p;
    p.pid = 4242;
    p.port = 8080;
    p.binary_path = "/data/cache/web/bin/web";
    p.env = {{"MODE", "prod"}};
    p.args = {"--port", "8080"};
    p.started_at = at();
    p.stdout_path = "/data/services/web/stdout.log";
    p.stderr_path = "/data/services/web/stderr.log";
    m.process = p;
    m.health.status = HealthStatus::unknown();
    m.health.next_check = at(500'000'000);
    m.created_at = at();
    m.updated_at = at();
    return m;
}

inline InstanceMarker static_marker(std::string name = "site") {
    InstanceMarker m;
    m.service_name = std::move(name);
    m.service_type = "static";
    m.service_runtime_hash = "def456";
    // 1'500'000 ns is 1.5 ms, so this time is 08:15:42.0015Z, with a fraction finer than a
    // millisecond.
    m.static_info = StaticInfo{3000, "/cache/site/abc/extracted", "/", at(1'500'000)};
    m.created_at = at();
    m.updated_at = at();
    return m;
}

}  // namespace kelvane::reconciler::test
