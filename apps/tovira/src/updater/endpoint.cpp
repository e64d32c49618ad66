/*
 * Expands the placeholders of an endpoint template and decides whether a finished URL may be
 * fetched. The check parses the URL first, then judges its scheme, and looks at the host only when
 * http is in play. Host names are not resolved here, so a loopback host is recognised by its text
 * alone.
 */
#include "updater/endpoint.hpp"

#include "http/url.hpp"

#include <arpa/inet.h>

#include <cctype>

namespace tovira::updater {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement containing the pattern is not
    // expanded again. The pattern must not be empty, since an empty one matches at every position
    // and the loop would not end.
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

bool is_loopback(std::string host) {
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost") return true;
    // inet_pton takes no brackets, so "[::1]" is tried as "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 &&
               IN6_IS_ADDR_LOOPBACK(&v6);
    }
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint) {
    std::string url(endpoint);
    replace_all(url, "{{target}}", kTarget);
    replace_all(url, "{{arch}}", kArch);
    return url;
}

shell::Result<void> check_url(std::string_view url, bool allow_http) {
    std::string quoted = "'" + std::string(url) + "'";
    auto parsed = kelvane::http::Url::parse(url);
    if (!parsed)
        return shell::Failure("Invalid update URL " + quoted + ": " + parsed.error().description);
    std::string scheme = parsed->part(CURLUPART_SCHEME).value_or("");
    if (scheme == "https") return {};
    if (!allow_http || scheme != "http") {
        return shell::Failure("Refusing update URL " + quoted +
                              (allow_http ? ": only https, or http to a loopback host, is allowed"
                                          : ": only https is allowed"));
    }
    // A missing host becomes the empty string, which is_loopback rejects.
    if (!is_loopback(parsed->part(CURLUPART_HOST).value_or(""))) {
        return shell::Failure("Refusing update URL " + quoted +
                              ": http is allowed only to a loopback host");
    }
    return {};
}

}  // namespace tovira::updater
