#include "manifest/health_check.hpp"

#include <fmt/format.h>

namespace kelvane::manifest {

std::string_view HealthCheckMethod::tag() const { return kHealthCheckMethodTags[value.index()]; }

std::optional<std::string> HealthCheckMethod::http_url(std::uint16_t port) const {
    const auto* http = std::get_if<Http>(&value);
    if (http == nullptr) return std::nullopt;
    return fmt::format("http://localhost:{}{}", port, http->endpoint);
}

std::expected<base::Duration, std::string> HealthCheckConfig::delay_duration() const {
    return base::parse_duration(delay);
}

std::expected<base::Duration, std::string> HealthCheckConfig::timeout_duration() const {
    return base::parse_duration(timeout);
}

}  // namespace kelvane::manifest
