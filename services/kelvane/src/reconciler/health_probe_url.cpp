#include "reconciler/health_probe_url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

namespace kelvane::reconciler {
namespace {

struct UrlDeleter {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct PartDeleter {
    void operator()(char* p) const { curl_free(p); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using PartPtr = std::unique_ptr<char, PartDeleter>;

// The part, or nothing when the URL has none (or it cannot be read).
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    PartPtr owned(raw);
    return std::string(owned.get());
}

}  // namespace

std::expected<void, std::string> check_local_probe_url(std::string_view url,
                                                       std::optional<std::uint16_t> port) {
    for (const char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7f) {
            return std::unexpected(
                std::string("health check URL contains a space or control character"));
        }
    }
    UrlPtr parsed(curl_url());
    if (!parsed) return std::unexpected(std::string("out of memory"));
    // The flags the HTTP client parses with, so both see the same host.
    const CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                                      CURLU_NON_SUPPORT_SCHEME);
    if (uc != CURLUE_OK) return std::unexpected(fmt::format("invalid URL: {}", curl_url_strerror(uc)));

    if (part(parsed.get(), CURLUPART_SCHEME) != "http") {
        return std::unexpected(std::string("health check URL must use http"));
    }
    if (part(parsed.get(), CURLUPART_USER) || part(parsed.get(), CURLUPART_PASSWORD) ||
        part(parsed.get(), CURLUPART_OPTIONS)) {
        return std::unexpected(
            std::string("health check URL must not carry user information before the host"));
    }
    const auto host = part(parsed.get(), CURLUPART_HOST);
    if (host != "localhost") {
        return std::unexpected(fmt::format("health check URL must address localhost, not '{}'",
                                           host.value_or("")));
    }
    if (port && part(parsed.get(), CURLUPART_PORT) != std::to_string(*port)) {
        return std::unexpected(fmt::format("health check URL must use port {}", *port));
    }
    return {};
}

}  // namespace kelvane::reconciler
