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

bool api_key_accepted(const http::Request& req, std::string_view key) {
    auto value = req.header("X-API-Key");
    return value && is_visible_text(*value) && api_key_matches(key, *value);
}

}  // namespace kelvane::api
