/*
 * Checks one service, fits it to a platform and to stored overrides, renders template texts,
 * computes hashes of the service and describes its types for the API document. resolve belongs
 * before override_with, because a variant may replace the whole kind configuration and would
 * discard env and args changed earlier. Both hashes go through one small SHA-256 wrapper. The
 * schema functions at the end are written by hand beside the record declarations, so a change of
 * fields has to be made in both places.
 */
#include "manifest/service.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "base/log.hpp"
#include "manifest/service_overrides.hpp"

namespace kelvane::manifest {

// The enum value is the index into the table, so the enum must keep the order of
// kServiceTypeNames; Static is 1 and gives "static".
std::string_view to_text(ServiceType type) { return kServiceTypeNames[static_cast<int>(type)]; }

std::string default_root_path() { return "/"; }
std::string default_index_file() { return "index.html"; }

namespace {

KelvaneError invalid_port(const std::string& name, std::uint16_t port) {
    return KelvaneError::manifest(
        fmt::format("Service '{}' has invalid port: {} (port 0 is not allowed)", name, port));
}

}  // namespace

Result<void> Service::validate() const {
    if (source.empty()) {
        return std::unexpected(
            KelvaneError::manifest(fmt::format("Service '{}' must have a 'source' field", name)));
    }
    // A Static that was not given a port holds 0, its default, so this also catches a
    // configuration built in code without one.
    if (const auto* st = config.as_static()) {
        if (st->port == 0) return std::unexpected(invalid_port(name, st->port));
    } else if (const auto* bin = config.as_binary()) {
        // A variant can bring the executable in its own config, so a missing `binary` is accepted
        // when variants are present. Only their presence is tested here, not which platform
        // supplies it.
        if (!bin->binary && !variants) {
            return std::unexpected(KelvaneError::manifest(fmt::format(
                "Service '{}' of type 'binary' must have 'binary' field or variants", name)));
        }
        if (bin->port && *bin->port == 0) return std::unexpected(invalid_port(name, *bin->port));
    }
    if (auto ok = restart.validate(); !ok) {
        return std::unexpected(
            KelvaneError::manifest(fmt::format("Service '{}': {}", name, ok.error().message())));
    }
    return {};
}

// Works on a copy, so the declared service keeps its variants and can be resolved again for
// another platform. At most one variant applies: when "os-arch" matches, an "os" entry beside it
// is not merged in.
Result<Service> Service::resolve(const utils::Platform& platform) const {
    Service out = *this;
    // Cleared before the lookup, so that the returns below, matched or not, hand out a service
    // without variants.
    out.variants.reset();
    if (!variants || variants->empty()) return out;
    auto it = variants->find(platform.as_string());
    if (it == variants->end()) it = variants->find(platform.os);
    if (it == variants->end()) return out;
    // The search runs in this object's own map, so the reference stays valid although the copy's
    // map has been dropped.
    const ServiceVariant& v = it->second;
    if (v.source) out.source = *v.source;
    if (v.resources) out.resources = *v.resources;
    if (v.health_check) out.health_check = *v.health_check;
    if (v.restart) out.restart = *v.restart;
    // The kind configuration is replaced whole. With a base env of A=1 and a variant config that
    // names only a binary, the result has an empty env.
    if (v.config) out.config = *v.config;
    return out;
}

Result<void> Service::override_with(const ServiceOverride& override) {
    auto* bin = config.as_binary();
    // A static site has neither env nor args to change. The call still succeeds, so a caller need
    // not ask for the kind first.
    if (bin == nullptr) {
        KV_LOG_WARN("kelvane::manifest::service",
                    "Service overrides do not apply to Static services (service: {})", name);
        return {};
    }
    bin->env = override.apply_env(bin->env);
    bin->args = override.apply_args(bin->args);
    return {};
}

Result<std::string> Service::render_template(const TemplateEngine& engine, std::string_view tpl,
                                             const json::Value& context, std::string_view field,
                                             TemplateBudget* shared) {
    // Without a shared budget only the engine's own limits apply. With one, this render also
    // counts toward the total of the templates that are given the same object.
    auto out =
        shared != nullptr ? engine.render(tpl, context, *shared) : engine.render(tpl, context);
    if (!out) {
        return std::unexpected(KelvaneError::template_error(
            fmt::format("Failed to render {}: {}", field, out.error())));
    }
    return std::move(*out);
}

namespace {

// One incremental SHA-256 computation.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(std::string_view bytes) {
        EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
    }
    // Call it once and last: finalising ends the computation, and the context would need a new
    // init before it could take more bytes. `len` only receives the written length.
    std::array<unsigned char, 32> finish() {
        std::array<unsigned char, 32> digest{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len);
        return digest;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    // Owning the context through unique_ptr makes the class non-copyable, so two objects cannot
    // finalise or free the same context.
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Two digits per byte, high half first: 0x3F gives '3' then 'f', so 32 bytes become 64 characters.
std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace

// Only `source` is hashed, so services with the same source text share the key whatever their
// names or settings.
std::string Service::calculate_source_hash() const {
    Sha256 sha;
    sha.update(source);
    auto digest = sha.finish();
    return hex(std::span(digest).first(8));
}

// The order of the updates is part of the result: moving, adding or dropping one changes the hash
// of services that were not edited. Name, label, resources, health_check and restart are not fed
// in, so editing only those leaves the hash as it was.
std::string Service::calculate_runtime_hash() const {
    Sha256 sha;
    sha.update(source);
    if (const auto* bin = config.as_binary()) {
        sha.update("binary");
        if (bin->port) sha.update(std::to_string(*bin->port));
        if (bin->binary) sha.update(*bin->binary);
        for (const auto& [k, v] : bin->env) {  // std::map: ascending byte-wise key order
            sha.update(k);
            sha.update(v);
        }
        // Arguments are hashed in their given order, so swapping two different ones changes the
        // hash, while the order in which env was written does not matter.
        for (const auto& a : bin->args) sha.update(a);
    } else if (const auto* st = config.as_static()) {
        sha.update("static");
        sha.update(std::to_string(st->port));
        sha.update(st->root_path);
        sha.update(st->index_file);
        sha.update(st->spa_mode ? "spa_mode:true" : "spa_mode:false");
        for (const auto& [k, v] : st->runtime_config) {
            sha.update(k);
            sha.update(v);
        }
    }
    auto digest = sha.finish();
    return hex(digest);
}

// A text that does not parse does not stop the shutdown; the fallback equals the field's own
// default, "5s".
base::Duration Service::shutdown_timeout_duration() const {
    auto d = base::parse_duration(shutdown_timeout);
    return d ? *d : base::Duration::from_secs(5);
}

}  // namespace kelvane::manifest

namespace kelvane::manifest {

using openapi::Schema;

// The two alternatives are told apart by the `type` tag. Only the static port is required, as in
// describe_record, where the other keys are optional or defaulted.
json::Value compose_schema(openapi::Tag<ServiceConfig>) {
    auto text_map = [] { return Schema::map_of(Schema::string()); };
    auto port = [] { return Schema::integer().format("int32").minimum(0); };
    return Schema::one_of(
               {Schema::object()
                    .describe("Binary executable service configuration")
                    .property("port", port().nullable().describe(
                                          "Port number (optional for binary services)"))
                    .property("binary",
                              Schema::string().nullable().describe("Binary path within source"))
                    .property("env", text_map().describe("Environment variables"))
                    .property("args",
                              Schema::array(Schema::string()).describe("Command-line arguments"))
                    .tag("type", "binary"),
                Schema::object()
                    .describe("Static file serving service configuration")
                    .required_property(
                        "port", port().describe("Port number (required for static services)"))
                    .property("root_path",
                              Schema::string().describe("Root path for static file serving"))
                    .property("index_file",
                              Schema::string().describe("Index file for static serving"))
                    .property("spa_mode",
                              Schema::boolean().describe("SPA mode for client-side routing"))
                    .property(
                        "runtime_config",
                        text_map().describe(openapi::lines(
                            {"Runtime configuration for static services (served at /config.json)",
                             "Supports environment variable substitution: "
                             "${VAR_NAME:-default_value}"})))
                    .tag("type", "static")})
        .describe(openapi::lines(
            {"Service type-specific configuration", "",
             "This enum contains the configuration fields specific to each service type.",
             "It ensures type safety by preventing invalid combinations of fields."}));
}

// The kind keys are flattened on the wire, so all_of joins the ServiceConfig reference with the
// variant's own fields instead of nesting a `config` property.
json::Value compose_schema(openapi::Tag<ServiceVariant>) {
    auto fields =
        Schema::object()
            .property("source", Schema::string().nullable().describe("Source override"))
            .property("resources",
                      Schema::nullable_ref("ResourceConfig", "Resource constraints override"))
            .property("health_check",
                      Schema::nullable_ref("HealthCheckConfig", "Health check override"))
            .property("restart", Schema::nullable_ref("RestartConfig", "Restart policy override"));
    return Schema::all_of(
               {Schema::nullable_ref("ServiceConfig", "Type-specific configuration overrides"),
                fields})
        .describe(
            openapi::lines({"Platform-specific service variant", "",
                            "Variants allow platform-specific overrides of service configuration.",
                            "All fields are optional - if not provided, the base service "
                            "configuration is used."}));
}

// Lists the components that the schema above refers to by name. A new reference there needs its
// type here, so that the name can be resolved in the document.
void append_schemas(openapi::Tag<ServiceVariant>, openapi::SchemaList& out) {
    openapi::append_components<ResourceConfig, HealthCheckConfig, RestartConfig, ServiceConfig>(
        out);
}

// Label and source are required, matching describe_record; name is not, because it can be filled
// from the map key.
json::Value compose_schema(openapi::Tag<Service>) {
    auto fields =
        Schema::object()
            .property("name", Schema::string().describe("Service name (key from manifest)"))
            .required_property("label", Schema::string().describe(
                                            "Display label (from manifest or auto-generated)"))
            .property("description", Schema::string().nullable().describe("Service description"))
            .required_property("source", Schema::string().describe("Source URL or path"))
            .property("resources", Schema::ref("ResourceConfig").describe("Resource constraints"))
            .property("health_check",
                      Schema::ref("HealthCheckConfig").describe("Health check configuration"))
            .property("restart", Schema::ref("RestartConfig").describe("Restart policy"))
            .property("shutdown_timeout",
                      Schema::string().describe(R"(Graceful shutdown timeout (default: "5s"))"))
            .property("variants",
                      Schema::map_of(Schema::ref("ServiceVariant"))
                          .nullable()
                          .describe("Platform variants (optional - None means resolved)"));
    return Schema::all_of(
               {Schema::ref("ServiceConfig").describe("Type-specific configuration"), fields})
        .describe(openapi::lines(
            {"Service ready for execution", "", "This is the resolved form of a service after:",
             "- Platform-specific variant selection", "- Template variable substitution",
             "- Configuration merging", "",
             "Unlike ServiceWithVariants, this type has no variants - it's ready to run."}));
}

void append_schemas(openapi::Tag<Service>, openapi::SchemaList& out) {
    openapi::append_components<ResourceConfig, HealthCheckConfig, RestartConfig, ServiceVariant,
                               ServiceConfig>(out);
}

}  // namespace kelvane::manifest
