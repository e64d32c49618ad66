#include "api/auth.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace kelvane::api {

namespace {

bool is_visible_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 32 && byte <= 126);
    });
}

}  // namespace

bool api_key_matches(std::string_view key, std::string_view value) {
    // A wrong length is refused at once: that tells no more than the key's length.
    if (key.size() != value.size()) return false;
    return CRYPTO_memcmp(key.data(), value.data(), key.size()) == 0;
}

http::Layer auth_layer(std::string key) {
    auto shared = std::make_shared<const std::string>(std::move(key));
    return [shared](http::Handler inner) -> http::Handler {
        return [shared, inner = std::move(inner)](
                   http::Request req) -> http::asio::awaitable<http::Response> {
            auto value = req.header("X-API-Key");
            if (!value || !is_visible_text(*value) || !api_key_matches(*shared, *value)) {
                co_return http::Response::empty(http::Status::unauthorized);
            }
            co_return co_await inner(std::move(req));
        };
    };
}

}  // namespace kelvane::api
