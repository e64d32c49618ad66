#include "api/models.hpp"

#include <utility>

#include "base/decode/document.hpp"

namespace kelvane::api {

http::Response json_response(http::Status status, std::string json) {
    return http::Response::text(status, std::move(json), "application/json");
}

http::Response error_response(http::Status status, std::string message) {
    return json_response(status, decode::to_json(ErrorResponse{std::move(message), std::nullopt}));
}

http::Response text_response(http::Status status, std::string text) {
    return http::Response::text(status, std::move(text), "text/plain; charset=utf-8");
}

}  // namespace kelvane::api
