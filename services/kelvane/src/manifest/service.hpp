// Service: one declared service of a manifest, with its kind configuration and platform variants.
//
// The kind configuration (ServiceConfig: Binary, a program; Static, a web site) is flattened on
// the wire: its tag `type` and the kind's keys stand in the service's own object. A ServiceVariant
// is a per-platform overlay keyed "os" or "os-arch"; a present variant `config` is a complete kind
// configuration of its own (absent keys hold the kind's defaults, not the service's values).
//
//   Service s;                                  // binary kind, default settings
//   s.config.as_binary()->binary = "bin/web";
//   if (auto ok = s.validate(); !ok) { ... }    // Manifest error: Service '...' ...
//
// Readers check only presence and form; `validate` makes the semantic checks of manifest text.
// Plain values; copies are deep; nothing here logs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "manifest/health_check.hpp"
#include "manifest/resource_config.hpp"
#include "manifest/restart_config.hpp"

namespace kelvane::manifest {

enum class ServiceType { Binary, Static };

// "binary" or "static".
std::string_view to_text(ServiceType type);

inline constexpr std::string_view kServiceTypeNames[] = {"binary", "static"};

// Defaults of a static site, "/" and "index.html".
std::string default_root_path();
std::string default_index_file();

// Maps of the model keep no order of their own; callers must not rely on iteration order.
using TextMap = std::map<std::string, std::string>;

struct ServiceConfig {
    struct Binary {
        std::optional<std::uint16_t> port;
        std::optional<std::string> binary;  // executable inside the unpacked archive
        TextMap env;
        std::vector<std::string> args;
        bool operator==(const Binary&) const = default;
    };
    struct Static {
        std::uint16_t port = 0;
        std::string root_path = default_root_path();
        std::string index_file = default_index_file();
        bool spa_mode = false;
        TextMap runtime_config;
        bool operator==(const Static&) const = default;
    };

    std::variant<Binary, Static> kind;

    ServiceType type() const {
        return std::holds_alternative<Binary>(kind) ? ServiceType::Binary : ServiceType::Static;
    }
    Binary* as_binary() { return std::get_if<Binary>(&kind); }
    const Binary* as_binary() const { return std::get_if<Binary>(&kind); }
    Static* as_static() { return std::get_if<Static>(&kind); }
    const Static* as_static() const { return std::get_if<Static>(&kind); }

    bool operator==(const ServiceConfig&) const = default;
};

struct ServiceVariant {
    std::optional<std::string> source;
    std::optional<ResourceConfig> resources;
    std::optional<HealthCheckConfig> health_check;
    std::optional<RestartConfig> restart;
    std::optional<ServiceConfig> config;

    bool operator==(const ServiceVariant&) const = default;
};

// Platform key ("os" or "os-arch") to variant.
using VariantMap = std::map<std::string, ServiceVariant>;

struct Service {
    std::string name;  // empty until filled from the map key
    std::string label;
    std::optional<std::string> description;
    std::string source;
    ResourceConfig resources;
    HealthCheckConfig health_check;
    RestartConfig restart;
    std::string shutdown_timeout = "5s";
    std::optional<VariantMap> variants;
    ServiceConfig config;

    // Semantic checks, first failure wins, each a Manifest error naming the service:
    // empty source; static port 0; binary without `binary` or variants, or binary port 0; the
    // restart delays (the restart error's whole message after "Service '{name}': ").
    Result<void> validate() const;

    bool operator==(const Service&) const = default;
};

}  // namespace kelvane::manifest
