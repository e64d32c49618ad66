// ResourceConfig: a service's declared resource limits. Read, copied, stored and shown; nothing
// in the system interprets or enforces them, and no value is checked.
//
// Read as a map (null for a key means absent), or in JSON also as the array of its three fields;
// written with only the present keys, `cpu` in the shortest form that reads back (2.0), a
// non-finite cpu as null.
#pragma once

#include <optional>
#include <string>

#include "base/decode/record.hpp"
#include "base/openapi/components.hpp"

namespace kelvane::manifest {

struct ResourceConfig {
    std::optional<std::string> memory;  // e.g. "512MB"
    std::optional<float> cpu;           // cores, e.g. 0.5
    std::optional<std::string> disk;    // e.g. "1GB"

    bool operator==(const ResourceConfig&) const = default;
};

constexpr auto describe_record(decode::Tag<ResourceConfig>) {
    using namespace decode;
    using C = ResourceConfig;
    return record<C>("ResourceConfig", optional("memory", &C::memory), optional("cpu", &C::cpu),
                     optional("disk", &C::disk));
}

// Schemas in the API document (base/openapi/components.hpp).
constexpr std::string_view schema_name(openapi::Tag<ResourceConfig>) { return "ResourceConfig"; }
json::Value compose_schema(openapi::Tag<ResourceConfig>);

}  // namespace kelvane::manifest
