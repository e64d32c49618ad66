#include "http/url.hpp"

#include <fmt/format.h>

namespace kelvane::http {

std::expected<Url, UrlError> Url::parse(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(UrlError{UrlErrorKind::Invalid, "URL contains a NUL character"});
    }
    UrlHandle handle(curl_url());
    if (!handle) return std::unexpected(UrlError{UrlErrorKind::OutOfMemory, "out of memory"});
    // CURLU_NON_SUPPORT_SCHEME: a scheme this libcurl lacks still parses, so the client can
    // refuse it by name; without CURLU_GUESS_SCHEME a missing scheme is an error.
    const CURLUcode uc = curl_url_set(handle.get(), CURLUPART_URL, std::string(text).c_str(),
                                      CURLU_NON_SUPPORT_SCHEME);
    if (uc != CURLUE_OK) {
        return std::unexpected(
            UrlError{UrlErrorKind::Invalid, fmt::format("invalid URL: {}", curl_url_strerror(uc))});
    }
    return Url(std::move(handle));
}

std::optional<std::string> Url::part(CURLUPart which) const {
    char* raw = nullptr;
    if (curl_url_get(handle_.get(), which, &raw, 0) != CURLUE_OK || raw == nullptr) {
        return std::nullopt;
    }
    const CurlText owned(raw);
    return std::string(owned.get());
}

}  // namespace kelvane::http
