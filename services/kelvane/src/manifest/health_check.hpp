// HealthCheckConfig: how and on what timing a service's running instance is probed.
//
// The probe is a HealthCheckMethod (http, tcp, exec or logpattern) with its parameters; the three
// timings stay human-readable duration texts exactly as written and are parsed only where used
// (`delay_duration`, `timeout_duration`, and the health checker for `interval`). `retries` is
// carried along and written back.
//
//   HealthCheckConfig hc;                          // http "/health", 0s / 10s / 3s, 3 retries
//   auto url = hc.method.http_url(8080);           // "http://localhost:8080/health"
//
// On the wire the method's tag `method` and its keys stand in the same object as the timings.
// Plain values; copies are deep; nothing here logs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.hpp"

namespace kelvane::manifest {

struct HealthCheckMethod {
    // Variants in their fixed order; the position is the tag's number on the wire.
    struct Http {
        std::string endpoint;
        std::optional<std::vector<std::uint16_t>> expected_status;
        bool operator==(const Http&) const = default;
    };
    struct Tcp {
        std::optional<std::uint16_t> port;
        bool operator==(const Tcp&) const = default;
    };
    struct Exec {
        std::vector<std::string> command;
        std::optional<std::int32_t> expected_exit_code;
        bool operator==(const Exec&) const = default;
    };
    struct LogPattern {
        std::string pattern;
        bool indicates_health = true;
        bool operator==(const LogPattern&) const = default;
    };
    using Variant = std::variant<Http, Tcp, Exec, LogPattern>;

    Variant value;

    // The tag text: "http", "tcp", "exec" or "logpattern".
    std::string_view tag() const;

    // For an Http method "http://localhost:" + port + endpoint (nothing inserted, nothing
    // checked); absent for every other method.
    std::optional<std::string> http_url(std::uint16_t port) const;

    bool operator==(const HealthCheckMethod&) const = default;
};

// Tag texts in position order.
inline constexpr std::string_view kHealthCheckMethodTags[] = {"http", "tcp", "exec", "logpattern"};

struct HealthCheckConfig {
    HealthCheckMethod method{HealthCheckMethod::Http{"/health", std::nullopt}};
    std::string delay = "0s";
    std::string interval = "10s";
    std::string timeout = "3s";
    std::uint32_t retries = 3;

    // `delay` (or `timeout`) parsed as a duration, or the duration parser's message.
    std::expected<base::Duration, std::string> delay_duration() const;
    std::expected<base::Duration, std::string> timeout_duration() const;

    bool operator==(const HealthCheckConfig&) const = default;
};

}  // namespace kelvane::manifest
