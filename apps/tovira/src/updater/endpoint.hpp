// Which URLs the updater may fetch: its release endpoints (with "{{target}}" and "{{arch}}"
// filled in) and the package URLs the release descriptions name.
//
//   std::string url = updater::fill_endpoint(config.endpoints[0]);  // ".../linux_x86_64/..."
//   KV_TRY_VOID(updater::check_url(url, config.allow_http));
//
// A release build takes https only. With `allow_http` (the test switch, a build-time setting)
// http is also taken, and then only to a loopback host: "localhost", 127.0.0.0/8 or [::1], so a
// test build can never fetch an unsigned channel from the network. The redirect targets of a
// fetch are checked the same way (the caller checks the final URL). Errors:
//   "Invalid update URL '{url}': {parser's text}"
//   "Refusing update URL '{url}': only https is allowed"
//   "Refusing update URL '{url}': only https, or http to a loopback host, is allowed"
//   "Refusing update URL '{url}': http is allowed only to a loopback host"
// Pure; thread-safe.
#pragma once

#include "shell/result.hpp"

#include <string>
#include <string_view>

namespace tovira::updater {

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";

std::string fill_endpoint(std::string_view endpoint);

shell::Result<void> check_url(std::string_view url, bool allow_http);

}  // namespace tovira::updater
