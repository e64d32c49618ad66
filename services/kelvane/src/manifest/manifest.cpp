#include "manifest/manifest.hpp"

#include "base/log.hpp"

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

void kv_write(json::Writer& w, const AppliedAt& v) { w.string_value(base::format_rfc3339(v.value)); }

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
        read = decode::from_yaml<Manifest>(text);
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

std::string Manifest::serialize() const { return decode::to_json(*this); }

Result<void> Manifest::validate() const {
    if (version.empty()) {
        return std::unexpected(KelvaneError::manifest("Manifest version cannot be empty"));
    }
    for (const auto& [key, service] : services) KV_TRY_VOID(service.validate());
    return {};
}

}  // namespace kelvane::manifest
