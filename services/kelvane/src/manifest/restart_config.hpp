// RestartConfig: the restart rules of one service (mode, attempts, delay, max_delay).
//
// `mode` and `attempts` are read by the restart policy; the two delays stay duration texts and
// are only checked by `validate`, which the manifest's validation runs when manifest text is
// parsed. No relation between the delays is required.
//
//   RestartConfig rc;                 // limited, 3 attempts, "15s", "5m"
//   if (auto ok = rc.validate(); !ok) { /* Configuration error: Invalid restart delay ... */ }
//
// Read as a map, or in JSON also as the array of its fields (missing trailing ones keep their
// defaults). Plain values; nothing here logs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/decode/record.hpp"
#include "base/openapi/components.hpp"
#include "error/error.hpp"

namespace kelvane::manifest {

enum class RestartMode { Never, Limited, Always };

// Wire text: "never", "limited", "always".
constexpr std::array<std::string_view, 3> enum_names(decode::Tag<RestartMode>) {
    return {"never", "limited", "always"};
}
std::string_view to_text(RestartMode mode);
// Debug name: "Never", "Limited", "Always".
std::string_view debug_name(RestartMode mode);

// The default delay texts, "15s" and "5m".
std::string default_restart_delay();
std::string default_restart_max_delay();

struct RestartConfig {
    RestartMode mode = RestartMode::Limited;
    std::uint32_t attempts = 3;
    std::string delay = default_restart_delay();
    std::string max_delay = default_restart_max_delay();

    // Parses `delay`, then `max_delay`; the first that fails gives a Config error
    // "Invalid restart delay configuration '{delay}': {parser message}" (or max_delay).
    Result<void> validate() const;

    bool operator==(const RestartConfig&) const = default;
};

constexpr auto describe_record(decode::Tag<RestartConfig>) {
    using namespace decode;
    using C = RestartConfig;
    return record<C>("RestartConfig", defaulted("mode", &C::mode),
                     defaulted("attempts", &C::attempts), defaulted("delay", &C::delay),
                     defaulted("max_delay", &C::max_delay));
}

// Schemas in the API document (base/openapi/components.hpp).
constexpr std::string_view schema_name(openapi::Tag<RestartMode>) { return "RestartMode"; }
json::Value compose_schema(openapi::Tag<RestartMode>);

constexpr std::string_view schema_name(openapi::Tag<RestartConfig>) { return "RestartConfig"; }
json::Value compose_schema(openapi::Tag<RestartConfig>);
void append_schemas(openapi::Tag<RestartConfig>, openapi::SchemaList& out);

}  // namespace kelvane::manifest
