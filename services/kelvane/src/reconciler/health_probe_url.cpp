/*
 * Checks a probe URL in two stages, first its raw bytes and then its parsed parts, and returns the
 * message of the first check that fails. An empty expected means that the URL passed.
 */
#include "reconciler/health_probe_url.hpp"

#include <fmt/format.h>

#include "http/url.hpp"

namespace kelvane::reconciler {

std::expected<void, std::string> check_local_probe_url(std::string_view url,
                                                       std::optional<std::uint16_t> port) {
    for (const char c : url) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters; the cast lets them through to the parser.
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7f) {
            return std::unexpected(
                std::string("health check URL contains a space or control character"));
        }
    }
    // The client's own parser, so both see the same host.
    auto parsed = http::Url::parse(url);
    if (!parsed) return std::unexpected(std::move(parsed.error().description));

    if (parsed->part(CURLUPART_SCHEME) != "http") {
        return std::unexpected(std::string("health check URL must use http"));
    }
    if (parsed->part(CURLUPART_USER) || parsed->part(CURLUPART_PASSWORD) ||
        parsed->part(CURLUPART_OPTIONS)) {
        return std::unexpected(
            std::string("health check URL must not carry user information before the host"));
    }
    const auto host = parsed->part(CURLUPART_HOST);
    if (host != "localhost") {
        return std::unexpected(
            fmt::format("health check URL must address localhost, not '{}'", host.value_or("")));
    }
    // Compared as decimal text; without an expected port, the URL's port is not looked at.
    if (port && parsed->part(CURLUPART_PORT) != std::to_string(*port)) {
        return std::unexpected(fmt::format("health check URL must use port {}", *port));
    }
    return {};
}

}  // namespace kelvane::reconciler
