/*
 * Turns manifest text into a Manifest and changes it in place, step by step, until its services
 * are ready to use. from_string tries JSON, then YAML, fills empty names from the map keys and
 * validates; the other readers only parse, so their empty names last until resolve fills them.
 * resolve, override_with and render_with then work on the same service map, and render_with relies
 * on the names being filled. Rendering walks the templates twice, once to size a budget shared by
 * the whole manifest and once to replace each template with its text.
 */
#include "manifest/manifest.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "manifest/template.hpp"
#include "manifest/title_case.hpp"

namespace kelvane::manifest {

namespace {
constexpr std::string_view kTarget = "kelvane::manifest::manifest";
}

decode::Result<void> kv_read(decode::Input& in, AppliedAt& out) {
    KV_TRY(decode::Kind kind, in.peek());
    if (kind != decode::Kind::String) {
        return std::unexpected(in.invalid_type("an RFC 3339 formatted date and time string"));
    }
    // Built before the text is read, because reading moves the input on; a bad date is then
    // reported where its value starts.
    decode::Error at = in.error({});
    KV_TRY(std::string_view text, in.read_string());
    auto parsed = base::parse_rfc3339(text);
    if (!parsed) {
        at.message = "input is not an RFC 3339 date and time";
        return std::unexpected(std::move(at));
    }
    out.value = *parsed;
    return {};
}

void kv_write(json::Writer& w, const AppliedAt& v) {
    w.string_value(base::format_rfc3339(v.value));
}

decode::ReadResult<Manifest> Manifest::from_json(std::string_view text) {
    return decode::from_json_text<Manifest>(text);
}

decode::ReadResult<Manifest> Manifest::from_stored_bytes(std::span<const std::byte> bytes) {
    return decode::from_json_bytes<Manifest>(bytes);
}

decode::ReadResult<Manifest> Manifest::from_api_body(std::string_view body) {
    return decode::from_api_body<Manifest>(body);
}

Result<Manifest> Manifest::from_string(std::string_view text) {
    KV_LOG_DEBUG(kTarget, "Parsing manifest string");
    auto read = decode::from_json_text<Manifest>(text);
    // Reached by well-formed JSON of the wrong shape too, such as an object without `version`. It
    // is read again as YAML, and that reader's message is the one reported.
    if (!read) {
        // The JSON reader's error is never shown: text that is not JSON is YAML or wrong.
        read = from_yaml(text);
        if (!read) {
            return std::unexpected(
                KelvaneError::manifest("Failed to parse as JSON or YAML: " + read.error().message));
        }
    }
    Manifest m = std::move(*read);
    // Must come before validate, so that the services' own checks see the filled names. A name
    // that is set but differs from its key is kept.
    for (auto& [key, service] : m.services) {
        if (service.name.empty()) service.name = key;
    }
    KV_TRY_VOID(m.validate());
    return m;
}

decode::ReadResult<Manifest> Manifest::from_yaml(std::string_view text) {
    return decode::from_yaml<Manifest>(text);
}

std::string Manifest::serialize() const { return decode::to_json(*this); }

Result<std::reference_wrapper<Manifest>> Manifest::resolve(const utils::Platform& platform) {
    for (auto& [key, service] : services) {
        // Name and label are filled before the service's own resolve, whose result replaces the
        // map entry. The label comes from the key even when a name is set: key `web` with name
        // `front` is labelled from `web`.
        if (service.name.empty()) service.name = key;
        if (service.label.empty()) service.label = title_case(key);
        KV_TRY(service, service.resolve(platform));
    }
    return std::ref(*this);
}

Result<std::reference_wrapper<Manifest>> Manifest::override_with(
    const ServiceOverrides& overrides) {
    for (const auto& [name, override] : overrides) {
        // Looks up by map key, not by Service::name; an override whose name matches no key is
        // skipped without an error.
        auto it = services.find(name);
        if (it != services.end()) KV_TRY_VOID(it->second.override_with(override));
    }
    return std::ref(*this);
}

namespace {

std::string path_text(const std::filesystem::path& p) { return base::to_utf8_lossy(p.native()); }

// Builds the values that one service's templates can refer to. With data_dir `/srv/k` and name
// `web`, ServiceDataDir is `/srv/k/services/web`; an empty name would give the common `services`
// directory instead.
json::Value service_context(const HostVars& host, const OrchestratorVars& orch,
                            const std::string& manifest_version, const Service& s) {
    // Stays 0 for a binary service without a port and for a service that is neither static nor
    // binary, so ServicePort is present in every context.
    std::uint16_t port = 0;
    if (const auto* st = s.config.as_static()) {
        port = st->port;
    } else if (const auto* bin = s.config.as_binary(); bin && bin->port) {
        port = *bin->port;
    }
    return json::Object{
        {"HostPlatform", host.platform},
        {"HostArch", host.arch},
        {"HostLanIp", host.lan_ip},
        {"HostHomeDir", host.home_dir},
        {"HostTransientSecret", host.transient_secret},
        {"OrchestratorVersion", orch.version},
        {"OrchestratorDataDir", path_text(orch.data_dir)},
        {"OrchestratorCacheDir", path_text(orch.cache_dir)},
        {"ManifestVersion", manifest_version},
        {"ServiceName", s.name},
        {"ServicePort", static_cast<unsigned>(port)},
        {"ServiceDataDir", path_text(orch.data_dir / "services" / s.name)},
        {"ServiceCacheDir", path_text(orch.cache_dir / "services" / s.name)},
    };
}

// Calls fn(value, field name) for every value that rendering fills, in rendering order, and stops
// at the first error.
template <typename Fn>
Result<void> each_template(Service& s, Fn&& fn) {
    // This is the service's source; Manifest::source is not rendered. For a service that is
    // neither static nor binary it is the only value visited.
    KV_TRY_VOID(fn(s.source, "source"));
    if (auto* st = s.config.as_static()) {
        for (auto& [key, value] : st->runtime_config) {
            KV_TRY_VOID(fn(value, "runtime_config." + key));
        }
    } else if (auto* bin = s.config.as_binary()) {
        for (auto& [key, value] : bin->env) KV_TRY_VOID(fn(value, "env." + key));
        for (std::size_t i = 0; i < bin->args.size(); ++i) {
            KV_TRY_VOID(fn(bin->args[i], fmt::format("args[{}]", i)));
        }
    }
    return {};
}

// What one manifest's render may spend in all: its templates' own size (text is copied through,
// and without loops a template takes fewer steps than it has bytes), and this much on top for
// what variables and loops add. A loop over the context multiplies, so a few hundred small
// values could otherwise each render up to the limits of one render.
constexpr std::size_t kManifestExtraSteps = 4'000'000;
constexpr std::size_t kManifestExtraOutput = 16 * 1024 * 1024;

// Counts through each_template so that exactly the values rendered later are measured. Templates
// of 2,000 bytes in all give 4,002,000 steps and 16,779,216 bytes of output.
TemplateBudget manifest_budget(ServiceMap& services) {
    std::size_t bytes = 0;
    for (auto& [key, service] : services) {
        ignore_error(
            each_template(service,
                          [&](const std::string& value, const std::string&) -> Result<void> {
                              bytes += value.size();
                              return Result<void>{};
                          }),
            "counting never fails");
    }
    return TemplateBudget{
        {.max_steps = bytes + kManifestExtraSteps, .max_output = bytes + kManifestExtraOutput},
        "the manifest"};
}

}  // namespace

Result<std::reference_wrapper<Manifest>> Manifest::render_with(HostVars host,
                                                               OrchestratorVars orchestrator) {
    const TemplateEngine engine;
    // Sized before the loop, while the values are still templates; rendering overwrites them. One
    // budget serves all services, so what one spends is gone for the next.
    TemplateBudget budget = manifest_budget(services);
    for (auto& [key, service] : services) {
        const json::Value context = service_context(host, orchestrator, version, service);
        KV_TRY_VOID(each_template(
            service, [&](std::string& value, const std::string& field) -> Result<void> {
                // The rendered text takes the template's place, so a second call would treat the
                // first call's output as templates.
                KV_TRY(value, Service::render_template(engine, value, context, field, &budget));
                return Result<void>{};
            }));
    }
    return std::ref(*this);
}

Result<void> Manifest::validate() const {
    if (version.empty()) {
        return std::unexpected(KelvaneError::manifest("Manifest version cannot be empty"));
    }
    // Goes in key order, so of several invalid services the one with the smallest key is reported.
    // An empty map passes.
    for (const auto& [key, service] : services) KV_TRY_VOID(service.validate());
    return {};
}

}  // namespace kelvane::manifest

namespace kelvane::manifest {

using openapi::Schema;

// The property names and which of them are required repeat describe_record in the header by hand;
// change both together.
json::Value compose_schema(openapi::Tag<Manifest>) {
    return Schema::object()
        .describe(openapi::lines(
            {"Manifest after platform filtering and config merging", "",
             "This is the resolved form of a manifest after:",
             "- Platform-specific services have been selected", "- Templates have been processed",
             "- Configuration has been merged", "",
             "Unlike ManifestWithVariants, this contains only services for the current platform."}))
        .required_property("version", Schema::string().describe("Original manifest version"))
        .required_property(
            "services",
            Schema::map_of(Schema::ref("Service")).describe("Services for current platform"))
        .property("source", Schema::string().nullable().describe(
                                "Source URL or file path where this manifest was loaded from"))
        .property("applied_at", Schema::string()
                                    .nullable()
                                    .format("date-time")
                                    .describe("Timestamp when this manifest was applied"));
}

// Supplies the component that the schema's reference to `Service` points at.
void append_schemas(openapi::Tag<Manifest>, openapi::SchemaList& out) {
    openapi::append_components<Service>(out);
}

}  // namespace kelvane::manifest
