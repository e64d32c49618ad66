/*
 * Builds the policy text by appending each accepted connect source to 'self' and setting that list
 * into otherwise fixed directives.
 */
#include "shell/content_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/log.hpp"
#include "base/text.hpp"

namespace tovira::shell {
namespace {

constexpr std::string_view kTarget = "tovira::shell::content_policy";

bool is_one_source(std::string_view source) {
    if (source.empty() || source == "*") return false;
    // Accepts bytes 0x21 to 0x7e except the two separators. Taking them as unsigned char keeps
    // bytes from 0x80 up from turning negative where char is signed.
    return std::ranges::all_of(
        source, [](unsigned char c) { return c > 0x20 && c < 0x7f && c != ';' && c != ','; });
}

}  // namespace

std::string content_security_policy(std::span<const std::string> connect_sources) {
    std::string connect = "'self'";
    for (const auto& source : connect_sources) {
        if (!is_one_source(source)) {
            // Quoted, because a rejected source may hold control characters; the remaining sources
            // are still used.
            KV_LOG_WARN(kTarget, "Left the connect source {} out of the Content-Security-Policy",
                        kelvane::base::debug_quote(source));
            continue;
        }
        connect += ' ';
        connect += source;
    }
    return fmt::format(
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob: https:; font-src 'self' data:; connect-src {}; "
        "object-src 'none'; base-uri 'self'; form-action 'self'; frame-src 'self'",
        connect);
}

}  // namespace tovira::shell
