// The address check of the HTTP health probe: a probe URL may only name this machine.
//
//   auto url = method.http_url(port);                        // "http://localhost:8080/health"
//   if (auto ok = check_local_probe_url(*url, port); !ok) fail_probe(ok.error());
//
// The URL is composed from a manifest's endpoint, which is appended unchanged, so an endpoint
// such as "@example.org/" or ".example.org/" would move the request to another host. The URL
// passes only when it has no space or control character and, parsed with the parser the HTTP
// client uses (http/url), has the scheme "http", the host exactly "localhost", no
// user, password or login options, and the expected port (when one is given). The error is a
// plain sentence for "Request failed: {error}".
//
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::reconciler {

std::expected<void, std::string> check_local_probe_url(std::string_view url,
                                                       std::optional<std::uint16_t> port);

}  // namespace kelvane::reconciler
