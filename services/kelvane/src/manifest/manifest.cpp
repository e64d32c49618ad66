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
    if (!read) {
        // The JSON reader's error is never shown: text that is not JSON is YAML or wrong.
        read = from_yaml(text);
        if (!read) {
            return std::unexpected(
                KelvaneError::manifest("Failed to parse as JSON or YAML: " + read.error().message));
        }
    }
    Manifest m = std::move(*read);
    for (auto& [key, service] : m.services) {
        if (service.name.empty()) service.name = key;
    }
    KV_TRY_VOID(m.validate());
    return m;
}

decode::ReadResult<Manifest> Manifest::from_yaml(std::string_view text) {
    return decode::from_yaml<Manifest>(text);
}

std::string Manifest::serialize() const {
    return decode::to_json(*this);
}

Result<std::reference_wrapper<Manifest>> Manifest::resolve(const utils::Platform& platform) {
    for (auto& [key, service] : services) {
        if (service.name.empty()) service.name = key;
        if (service.label.empty()) service.label = title_case(key);
        KV_TRY(service, service.resolve(platform));
    }
    return std::ref(*this);
}

Result<std::reference_wrapper<Manifest>> Manifest::override_with(
    const ServiceOverrides& overrides) {
    for (const auto& [name, override] : overrides) {
        auto it = services.find(name);
        if (it != services.end()) KV_TRY_VOID(it->second.override_with(override));
    }
    return std::ref(*this);
}

namespace {

std::string path_text(const std::filesystem::path& p) {
    return base::to_utf8_lossy(p.native());
}

json::Value service_context(const HostVars& host, const OrchestratorVars& orch,
                            const std::string& manifest_version, const Service& s) {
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

Result<void> render_service(Service& s, const json::Value& context) {
    const TemplateEngine engine;
    KV_TRY(s.source, Service::render_template(engine, s.source, context, "source"));
    if (auto* st = s.config.as_static()) {
        for (auto& [key, value] : st->runtime_config) {
            KV_TRY(value,
                   Service::render_template(engine, value, context, "runtime_config." + key));
        }
    } else if (auto* bin = s.config.as_binary()) {
        for (auto& [key, value] : bin->env) {
            KV_TRY(value, Service::render_template(engine, value, context, "env." + key));
        }
        for (std::size_t i = 0; i < bin->args.size(); ++i) {
            KV_TRY(bin->args[i], Service::render_template(engine, bin->args[i], context,
                                                          fmt::format("args[{}]", i)));
        }
    }
    return {};
}

}  // namespace

Result<std::reference_wrapper<Manifest>> Manifest::render_with(HostVars host,
                                                               OrchestratorVars orchestrator) {
    for (auto& [key, service] : services) {
        KV_TRY_VOID(render_service(service, service_context(host, orchestrator, version, service)));
    }
    return std::ref(*this);
}

Result<void> Manifest::validate() const {
    if (version.empty()) {
        return std::unexpected(KelvaneError::manifest("Manifest version cannot be empty"));
    }
    for (const auto& [key, service] : services) KV_TRY_VOID(service.validate());
    return {};
}

}  // namespace kelvane::manifest
