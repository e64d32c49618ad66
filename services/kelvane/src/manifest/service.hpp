// Service: one declared service of a manifest, with its kind configuration and platform variants.
//
// The kind configuration (ServiceConfig: Binary, a program; Static, a web site) is flattened on
// the wire: its tag `type` ("binary"/"static", or 0/1) and the kind's keys stand in the service's
// own object, read after the object ends from the keys the service did not claim; keys of the
// other kind and unknown keys are dropped. A ServiceVariant is a per-platform overlay keyed "os"
// or "os-arch"; a present variant `config` is a complete kind configuration of its own (absent
// keys hold the kind's defaults), and a variant whose kind keys do not read has none.
//
//   auto s = decode::from_json_text<Service>(text);
//   if (auto ok = s->validate(); !ok) { ... }     // Manifest error: Service '...' ...
//   std::string out = decode::to_json(*s);        // name, label, ..., type, kind keys
//
// Readers check only presence and form; `validate` makes the semantic checks of manifest text.
// Plain values; copies are deep; nothing here logs.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/decode/record.hpp"
#include "base/openapi/components.hpp"
#include "error/error.hpp"
#include "manifest/health_check.hpp"
#include "manifest/resource_config.hpp"
#include "manifest/restart_config.hpp"
#include "manifest/template.hpp"
#include "utils/platform.hpp"

namespace kelvane::manifest {

enum class ServiceType { Binary, Static };

// "binary" or "static".
std::string_view to_text(ServiceType type);

inline constexpr std::array<std::string_view, 2> kServiceTypeNames{"binary", "static"};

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

struct ServiceOverride;  // manifest/service_overrides.hpp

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

    // The service as it applies on `platform`: the variant keyed "os-arch", else the one keyed
    // "os", laid over a copy field by field (each present field replaces the service's whole
    // field; a kind configuration may change the type); the result has no variants. Never fails.
    Result<Service> resolve(const utils::Platform& platform) const;

    // Replaces env and args of a binary service by the override's merge or replace; a static
    // service is left unchanged with a WARN event. Never fails.
    Result<void> override_with(const ServiceOverride& override);

    // Renders one template value, drawing on `shared` too when given; a failure is a Template
    // error "Failed to render {field}: {engine message}".
    static Result<std::string> render_template(const TemplateEngine& engine, std::string_view tpl,
                                               const json::Value& context, std::string_view field,
                                               TemplateBudget* shared = nullptr);

    // The cache key of `source`: the first 8 bytes of its SHA-256 as 16 lower-case hex digits.
    std::string calculate_source_hash() const;
    // SHA-256 over source and the kind configuration (maps in key order), 64 lower-case hex digits.
    std::string calculate_runtime_hash() const;
    // `shutdown_timeout` parsed, or 5 seconds when it does not parse.
    base::Duration shutdown_timeout_duration() const;

    Service clone() const { return *this; }

    bool operator==(const Service&) const = default;
};

// Record declarations for the reading kit (decode/record.hpp) and the JSON writer.
constexpr auto describe_record(decode::Tag<ServiceConfig::Binary>) {
    using namespace decode;
    using C = ServiceConfig::Binary;
    return record<C>("Binary", optional("port", &C::port), optional("binary", &C::binary),
                     defaulted("env", &C::env), defaulted("args", &C::args));
}
constexpr auto describe_record(decode::Tag<ServiceConfig::Static>) {
    using namespace decode;
    using C = ServiceConfig::Static;
    return record<C>("Static", required("port", &C::port), defaulted("root_path", &C::root_path),
                     defaulted("index_file", &C::index_file), defaulted("spa_mode", &C::spa_mode),
                     defaulted("runtime_config", &C::runtime_config));
}
inline decode::Result<void> kv_read_flat(decode::Leftovers& lo, ServiceConfig& c) {
    return decode::read_tagged(lo, "type", kServiceTypeNames, c.kind);
}
inline void kv_write_flat(json::Writer& w, const ServiceConfig& c) {
    decode::write_tagged(w, "type", kServiceTypeNames, c.kind);
}
// A variant's optional kind (the kit's generic form is not found from the writer's namespace).
inline void kv_write_flat(json::Writer& w, const std::optional<ServiceConfig>& c) {
    if (c) kv_write_flat(w, *c);
}

constexpr auto describe_record(decode::Tag<ServiceVariant>) {
    using namespace decode;
    using V = ServiceVariant;
    return record<V>("ServiceVariant", optional("source", &V::source),
                     optional("resources", &V::resources),
                     optional("health_check", &V::health_check), optional("restart", &V::restart),
                     flatten(&V::config));
}

constexpr auto describe_record(decode::Tag<Service>) {
    using namespace decode;
    using S = Service;
    return record<S>("Service", defaulted("name", &S::name), required("label", &S::label),
                     optional("description", &S::description), required("source", &S::source),
                     defaulted("resources", &S::resources),
                     defaulted("health_check", &S::health_check), defaulted("restart", &S::restart),
                     defaulted("shutdown_timeout", &S::shutdown_timeout),
                     optional("variants", &S::variants), flatten(&S::config));
}

// Schemas in the API document (base/openapi/components.hpp).
constexpr std::string_view schema_name(openapi::Tag<ServiceConfig>) { return "ServiceConfig"; }
json::Value compose_schema(openapi::Tag<ServiceConfig>);

constexpr std::string_view schema_name(openapi::Tag<ServiceVariant>) { return "ServiceVariant"; }
json::Value compose_schema(openapi::Tag<ServiceVariant>);
void append_schemas(openapi::Tag<ServiceVariant>, openapi::SchemaList& out);

constexpr std::string_view schema_name(openapi::Tag<Service>) { return "Service"; }
json::Value compose_schema(openapi::Tag<Service>);
void append_schemas(openapi::Tag<Service>, openapi::SchemaList& out);

}  // namespace kelvane::manifest
