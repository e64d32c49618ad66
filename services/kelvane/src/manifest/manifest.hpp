// Manifest: the document that declares which services run: a version and a map from service name
// to Service, plus where it was loaded from (`source`) and when it was stored (`applied_at`).
//
//   auto m = Manifest::from_string(text);        // manifest text: JSON, else one YAML document;
//                                                 // empty names filled from their keys; validated
//   auto p = Manifest::from_api_body(body);      // a posted body: read only, not validated
//   std::string stored = m->serialize();         // compact JSON for the state database
//
// Readers check presence and form only (decode/record.hpp rules; JSON also takes the array of the
// four fields); `validate` makes the semantic checks. Plain values; copies are deep; only
// from_string logs (one DEBUG line).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/decode/document.hpp"
#include "base/decode/record.hpp"
#include "base/openapi/components.hpp"
#include "base/time.hpp"
#include "error/error.hpp"
#include "manifest/service.hpp"
#include "manifest/service_overrides.hpp"
#include "utils/platform.hpp"

namespace kelvane::manifest {

// When a manifest was stored: a UTC instant that converts to and from base::UtcTime. On the wire
// RFC 3339 text with any offset (converted to UTC); written with "Z" and a 0/3/6/9-digit
// fraction. Its own type so that its reading messages are the manifest's, not those of every
// timestamp of the system.
struct AppliedAt {
    base::UtcTime value{};

    AppliedAt() = default;
    AppliedAt(base::UtcTime t) : value(t) {}  // NOLINT: implicit by design
    operator base::UtcTime() const { return value; }
    bool operator==(const AppliedAt&) const = default;
};

// A value that is no text: invalid type, expected "an RFC 3339 formatted date and time string".
decode::Result<void> kv_read(decode::Input& in, AppliedAt& out);
void kv_write(json::Writer& w, const AppliedAt& v);

// Host values of the templates (HostPlatform, HostArch, HostLanIp, HostHomeDir,
// HostTransientSecret). The secret is made once per run and never stored.
struct HostVars {
    std::string platform;
    std::string arch;
    std::string lan_ip;
    std::string home_dir;
    std::string transient_secret;
};

// Orchestrator values of the templates (OrchestratorVersion, OrchestratorDataDir,
// OrchestratorCacheDir; ServiceDataDir and ServiceCacheDir are formed below the two paths).
struct OrchestratorVars {
    std::string version;
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
};

// Service name (the map key) to service. Callers must not rely on the iteration order.
using ServiceMap = std::map<std::string, Service>;

struct Manifest {
    std::string version;
    ServiceMap services;
    std::optional<std::string> source;
    std::optional<AppliedAt> applied_at;

    // Manifest text (JSON, else exactly one YAML document) to a validated manifest; empty service
    // names are filled from their keys. Every failure is a Manifest error; when both readers fail
    // the text is "Failed to parse as JSON or YAML: " + the YAML reader's message.
    static Result<Manifest> from_string(std::string_view text);

    // The readers of the three JSON entries; none validates or fills names.
    static decode::ReadResult<Manifest> from_json(std::string_view text);
    static decode::ReadResult<Manifest> from_stored_bytes(std::span<const std::byte> bytes);
    // A REST API body: the error also carries the path to the failing value and its category.
    static decode::ReadResult<Manifest> from_api_body(std::string_view body);
    // Exactly one YAML document; messages carry the key path ("services.web: missing field ...").
    static decode::ReadResult<Manifest> from_yaml(std::string_view text);

    // Compact JSON: version, services, then source and applied_at when present.
    std::string serialize() const;

    // The pipeline's three steps, each changing the manifest in place and returning it:
    // platform variant resolution (empty names and labels filled from the keys, variants laid
    // over and dropped), overrides (binary services only), and template rendering of source,
    // runtime_config values, env values and args. Only rendering can fail; it stops at the first
    // failing value and leaves the manifest partly rendered. Besides the engine's limits for each
    // value, all values of one render share one budget: the size of the manifest's templates plus
    // 4,000,000 steps and 16 MiB of output; past it the value being rendered fails with "templates
    // of the manifest exceeded their budget of {n} steps" or "rendered text of the manifest
    // exceeds {n} bytes".
    Result<std::reference_wrapper<Manifest>> resolve(const utils::Platform& platform);
    Result<std::reference_wrapper<Manifest>> override_with(const ServiceOverrides& overrides);
    Result<std::reference_wrapper<Manifest>> render_with(HostVars host,
                                                         OrchestratorVars orchestrator);

    // A non-empty version, then every service's own checks; the first failure.
    Result<void> validate() const;

    bool operator==(const Manifest&) const = default;
};

constexpr auto describe_record(decode::Tag<Manifest>) {
    using namespace decode;
    using M = Manifest;
    return record<M>("Manifest", required("version", &M::version),
                     required("services", &M::services), optional("source", &M::source),
                     optional("applied_at", &M::applied_at));
}

// Schemas in the API document (base/openapi/components.hpp).
constexpr std::string_view schema_name(openapi::Tag<Manifest>) { return "Manifest"; }
json::Value compose_schema(openapi::Tag<Manifest>);
void append_schemas(openapi::Tag<Manifest>, openapi::SchemaList& out);

}  // namespace kelvane::manifest
