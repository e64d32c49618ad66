// api/auth: the optional API-key check.
//
//   if (!api::api_key_accepted(req, "secret")) return http::Response::empty(unauthorized);
//
// Every request must carry the key in its first X-API-Key field (the name in any case).
// Without one, with a value holding a byte that is neither a tab nor 32-126, or with a value
// that differs from the key, the request is refused (api/middleware answers 401 with an empty
// body, and the request goes no further). The comparison takes the same time wherever the
// values differ (OpenSSL's CRYPTO_memcmp), so the key cannot be guessed byte by byte from answer
// times. Neither key nor value is ever logged.
#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"

namespace kelvane::api {

// True when `value` is exactly `key` (constant time in the length of `key`).
bool api_key_matches(std::string_view key, std::string_view value);

// The request carries `key` as its X-API-Key (see above).
bool api_key_accepted(const http::Request& req, std::string_view key);

}  // namespace kelvane::api
