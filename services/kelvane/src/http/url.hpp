// Url: an absolute URL as libcurl's URL API reads it; the one URL parser of the code base, so the
// HTTP client and whatever checks a URL before handing it to the client see the same parts.
//
//   auto url = http::Url::parse("http://localhost:8080/health");   // std::expected<Url, UrlError>
//   if (url && url->part(CURLUPART_HOST) == "localhost") { ... }
//   curl_easy_setopt(easy, CURLOPT_CURLU, url->handle());          // the client's use
//
// Parsing is strict: the text must carry its scheme ("127.0.0.1/x" is refused, never guessed as
// http://); any scheme is accepted here, since which ones a request may use is the client's
// decision. A text with a NUL byte is refused before curl sees it (curl would stop reading there).
// Error descriptions: "URL contains a NUL character", "invalid URL: {curl's text}", and
// "out of memory" (kind OutOfMemory) when curl cannot make a handle.
//
// A Url owns its curl handle (UrlHandle); move-only. Not for use from two threads at once; distinct
// Urls are independent.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::http {

struct CurlUrlDeleter {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A text that curl allocated (curl_url_get), released with curl_free.
struct CurlFreeDeleter {
    void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFreeDeleter>;

enum class UrlErrorKind {
    Invalid,      // not an absolute URL, or it holds a NUL byte
    OutOfMemory,  // curl could not make a handle
};

struct UrlError {
    UrlErrorKind kind = UrlErrorKind::Invalid;
    std::string description;
};

class Url {
public:
    static std::expected<Url, UrlError> parse(std::string_view text);

    // The part as curl gives it (CURLUPART_SCHEME, _USER, _PASSWORD, _OPTIONS, _HOST, _PORT,
    // ...), or nothing when the URL has none or it cannot be read. A port is given only when the
    // URL writes one.
    std::optional<std::string> part(CURLUPart which) const;

    // The parsed handle, still owned by this Url (CURLOPT_CURLU does not copy it: keep the Url
    // alive until the transfer is done).
    CURLU* handle() const { return handle_.get(); }

private:
    explicit Url(UrlHandle handle) : handle_(std::move(handle)) {}
    UrlHandle handle_;
};

}  // namespace kelvane::http
