// ResourceConfig: a service's declared resource limits. Read, copied, stored and shown; nothing
// in the system interprets or enforces them, and no value is checked.
#pragma once

#include <optional>
#include <string>

namespace kelvane::manifest {

struct ResourceConfig {
    std::optional<std::string> memory;  // e.g. "512MB"
    std::optional<float> cpu;           // cores, e.g. 0.5
    std::optional<std::string> disk;    // e.g. "1GB"

    bool operator==(const ResourceConfig&) const = default;
};

}  // namespace kelvane::manifest
