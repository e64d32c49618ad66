// api/extractors: the readers that take a handler's inputs from a request, each answering a
// refusal of its own before the handler runs.
//
//   auto name = api::path_param(req, "name");            // percent-decoded :name
//   if (!name) co_return std::move(name.error());        // 400 plain text
//   auto body = api::json_bad_request<Manifest>(req);    // the manifest calls' body reader
//   if (!body) co_return std::move(body.error());        // 415 / 400 {"error": ...}
//
// Each reader yields the value or the complete answer to send instead (Extracted<T>).
//
// - json_bad_request<T>: the body reader of the manifest calls. Content type first (without one
//   that is JSON: 415 "Content-Type header is required for JSON requests"), then the size (over
//   kBodyLimit: 400 "Invalid JSON request"), then the first JSON value of the body, read as T;
//   bytes after it are not looked at. Broken or cut JSON (an empty body too, nesting past 128
//   levels, and a record written as an array with more elements than it has fields): 400
//   "Malformed JSON syntax"; JSON that T's reader refuses: 400 "Failed to set manifest: Invalid
//   manifest format". The answers are ErrorResponse bodies; the decoder's own message is never
//   shown.
// - json_body<T>: the plain JSON body reader (overrides). Whole body is one JSON value. Plain
//   text answers: 415 "Expected request with `Content-Type: application/json`", 413 "Failed to
//   buffer the request body: length limit exceeded", 400 "Failed to parse the request body as
//   JSON: {failure}", 422 "Failed to deserialize the JSON body into the target type: {failure}",
//   where {failure} is "key.path: message at line L column C" (no path at the top level).
// - path_param: the captured segment, percent-decoded; not UTF-8 afterwards: 400 "Invalid URL:
//   Invalid UTF-8 in `name`". A NUL byte is valid UTF-8 and passes: the handler judges names.
// - pagination_query / logs_query: the query in HTML form encoding ("&", "=", percent-decoding,
//   "+" as a space); other keys ignored; a key twice: "duplicate field `limit`"; a value that is
//   no unsigned 64-bit decimal: the integer parser's message ("cannot parse integer from empty
//   string", "invalid digit found in string", "number too large to fit in target type"). All
//   refusals: 400 plain text "Failed to deserialize query string: {message}".
// - uint_query_field: one such field of any other query, nothing when it is absent.
//
// A JSON content type is "application/json" or "application/<anything>+json" (case-insensitive),
// parameters allowed, the header being visible ASCII and a well-formed media type.
//
// The body is already in memory when a handler runs (the server reads at most kBodyLimit + 1
// bytes and hands over what it got); these readers only look at its size. Nothing here logs: a
// request's body and headers never reach the log. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/limits.hpp"
#include "api/models.hpp"
#include "base/decode/document.hpp"
#include "base/decode/json_input.hpp"
#include "http/message.hpp"

namespace kelvane::api {

template <typename T>
using Extracted = std::expected<T, http::Response>;

bool is_json_content_type(const http::Request& req);

Extracted<std::string> path_param(const http::Request& req, std::string_view name);
Extracted<PaginationQuery> pagination_query(const http::Request& req);
Extracted<LogsQuery> logs_query(const http::Request& req);
Extracted<std::optional<std::uint64_t>> uint_query_field(const http::Request& req,
                                                         std::string_view key);

namespace detail {
enum class BodyRefusal { ContentType, TooLarge, Syntax, Data };
http::Response json_bad_request_refusal(BodyRefusal refusal);
http::Response json_body_refusal(BodyRefusal refusal, const decode::ReadError* failure);
}  // namespace detail

template <typename T>
Extracted<T> json_bad_request(const http::Request& req) {
    using detail::BodyRefusal;
    if (!is_json_content_type(req)) {
        return std::unexpected(detail::json_bad_request_refusal(BodyRefusal::ContentType));
    }
    const std::string& body = req.message.body();
    if (body.size() > kBodyLimit) {
        return std::unexpected(detail::json_bad_request_refusal(BodyRefusal::TooLarge));
    }
    // Only the first value counts: no finish(), so whatever follows it is never read.
    decode::JsonInput in(body, decode::kApiBodyDepth);
    T out{};
    if (auto r = decode::Codec<T>::read(in, out); !r) {
        const bool data = r.error().category == decode::Category::Data;
        return std::unexpected(
            detail::json_bad_request_refusal(data ? BodyRefusal::Data : BodyRefusal::Syntax));
    }
    return out;
}

template <typename T>
Extracted<T> json_body(const http::Request& req) {
    using detail::BodyRefusal;
    if (!is_json_content_type(req)) {
        return std::unexpected(detail::json_body_refusal(BodyRefusal::ContentType, nullptr));
    }
    const std::string& body = req.message.body();
    if (body.size() > kBodyLimit) {
        return std::unexpected(detail::json_body_refusal(BodyRefusal::TooLarge, nullptr));
    }
    auto value = decode::from_api_body<T>(body);
    if (!value) {
        const bool data = value.error().category == decode::Category::Data;
        return std::unexpected(detail::json_body_refusal(
            data ? BodyRefusal::Data : BodyRefusal::Syntax, &value.error()));
    }
    return std::move(*value);
}

}  // namespace kelvane::api
