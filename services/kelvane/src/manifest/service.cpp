#include "manifest/service.hpp"

#include <fmt/format.h>


namespace kelvane::manifest {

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
    if (const auto* st = config.as_static()) {
        if (st->port == 0) return std::unexpected(invalid_port(name, st->port));
    } else if (const auto* bin = config.as_binary()) {
        if (!bin->binary && !variants) {
            return std::unexpected(KelvaneError::manifest(fmt::format(
                "Service '{}' of type 'binary' must have 'binary' field or variants", name)));
        }
        if (bin->port && *bin->port == 0) return std::unexpected(invalid_port(name, *bin->port));
    }
    if (auto ok = restart.validate(); !ok) {
        return std::unexpected(KelvaneError::manifest(
            fmt::format("Service '{}': {}", name, ok.error().message())));
    }
    return {};
}

}  // namespace kelvane::manifest
