#include "manifest/manifest.hpp"

#include "base/log.hpp"

namespace kelvane::decode {

Result<void> Codec<std::optional<base::UtcTime>>::read(Input& in,
                                                       std::optional<base::UtcTime>& out) {
    out.reset();
    KV_TRY(Kind kind, in.peek());
    if (kind == Kind::Null) return in.read_null();
    if (kind != Kind::String) {
        return std::unexpected(in.invalid_type("an RFC 3339 formatted date and time string"));
    }
    Error at = in.error({});
    KV_TRY(std::string_view text, in.read_string());
    out = base::parse_rfc3339(text);
    if (!out) {
        at.message = "input is not an RFC 3339 date and time";
        return std::unexpected(std::move(at));
    }
    return {};
}

void Codec<std::optional<base::UtcTime>>::write(json::Writer& w,
                                                const std::optional<base::UtcTime>& v) {
    if (v) {
        w.string_value(base::format_rfc3339(*v));
    } else {
        w.null_value();
    }
}

}  // namespace kelvane::decode

namespace kelvane::manifest {

namespace {
constexpr std::string_view kTarget = "kelvane::manifest::manifest";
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

std::string Manifest::serialize() const { return decode::to_json(*this); }

Result<void> Manifest::validate() const {
    if (version.empty()) {
        return std::unexpected(KelvaneError::manifest("Manifest version cannot be empty"));
    }
    for (const auto& [key, service] : services) KV_TRY_VOID(service.validate());
    return {};
}

}  // namespace kelvane::manifest
