// HealthCheckConfig: how and on what timing a service's running instance is probed.
//
// The probe is a HealthCheckMethod (http, tcp, exec or logpattern) with its parameters; the three
// timings stay human-readable duration texts exactly as written and are parsed only where used
// (`delay_duration`, `timeout_duration`, and the health checker for `interval`). `retries` is
// carried along and written back.
//
//   HealthCheckConfig hc;                          // http "/health", 0s / 10s / 3s, 3 retries
//   auto url = hc.method.http_url(8080);           // "http://localhost:8080/health"
//   auto text = decode::to_json(hc);               // {"method":"http","endpoint":"/health",...}
//
// On the wire the method's tag `method` and its keys stand in the same object as the timings
// (read after the object ends from the keys the timings did not claim; a tag may also be the
// variant's position number). There is no array form. Plain values; copies are deep.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/decode/record.hpp"
#include "base/duration.hpp"
#include "base/openapi/components.hpp"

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

    std::variant<Http, Tcp, Exec, LogPattern> value;

    // The tag text: "http", "tcp", "exec" or "logpattern".
    std::string_view tag() const;

    // For an Http method "http://localhost:" + port + endpoint (nothing inserted, nothing
    // checked); absent for every other method.
    std::optional<std::string> http_url(std::uint16_t port) const;

    bool operator==(const HealthCheckMethod&) const = default;
};

// Tag texts in position order.
inline constexpr std::array<std::string_view, 4> kHealthCheckMethodTags{"http", "tcp", "exec",
                                                                        "logpattern"};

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

// Record declarations for the reading kit (decode/record.hpp) and the JSON writer.
constexpr auto describe_record(decode::Tag<HealthCheckMethod::Http>) {
    using M = HealthCheckMethod::Http;
    return decode::record<M>("Http", decode::required("endpoint", &M::endpoint),
                             decode::optional("expected_status", &M::expected_status));
}
constexpr auto describe_record(decode::Tag<HealthCheckMethod::Tcp>) {
    using M = HealthCheckMethod::Tcp;
    return decode::record<M>("Tcp", decode::optional("port", &M::port));
}
constexpr auto describe_record(decode::Tag<HealthCheckMethod::Exec>) {
    using M = HealthCheckMethod::Exec;
    return decode::record<M>("Exec", decode::required("command", &M::command),
                             decode::optional("expected_exit_code", &M::expected_exit_code));
}
constexpr auto describe_record(decode::Tag<HealthCheckMethod::LogPattern>) {
    using M = HealthCheckMethod::LogPattern;
    return decode::record<M>("LogPattern", decode::required("pattern", &M::pattern),
                             decode::defaulted("indicates_health", &M::indicates_health));
}

inline decode::Result<void> kv_read_flat(decode::Leftovers& lo, HealthCheckMethod& m) {
    return decode::read_tagged(lo, "method", kHealthCheckMethodTags, m.value);
}
inline void kv_write_flat(json::Writer& w, const HealthCheckMethod& m) {
    decode::write_tagged(w, "method", kHealthCheckMethodTags, m.value);
}

constexpr auto describe_record(decode::Tag<HealthCheckConfig>) {
    using namespace decode;
    using C = HealthCheckConfig;
    return record<C>("HealthCheckConfig", flatten(&C::method), defaulted("delay", &C::delay),
                     defaulted("interval", &C::interval), defaulted("timeout", &C::timeout),
                     defaulted("retries", &C::retries));
}

// Schemas in the API document (base/openapi/components.hpp).
constexpr std::string_view schema_name(openapi::Tag<HealthCheckMethod>) {
    return "HealthCheckMethod";
}
json::Value compose_schema(openapi::Tag<HealthCheckMethod>);

constexpr std::string_view schema_name(openapi::Tag<HealthCheckConfig>) {
    return "HealthCheckConfig";
}
json::Value compose_schema(openapi::Tag<HealthCheckConfig>);
void append_schemas(openapi::Tag<HealthCheckConfig>, openapi::SchemaList& out);

}  // namespace kelvane::manifest
