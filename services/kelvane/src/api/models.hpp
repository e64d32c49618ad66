// api/models: the records the REST API reads from requests and writes in its answers.
//
//   http::Response r = api::error_response(http::Status::conflict, "Service is already running");
//   // 409, content-type application/json, body {"error":"Service is already running"}
//
//   api::PaginatedResponse<Manifest> page{std::move(history), history_total};
//   http::Response ok = api::json_response(http::Status::ok, decode::to_json(page));
//
// ErrorResponse is the body of every error answer a handler builds itself: {"error":"..."},
// with "details" written only when set (no handler sets it). PaginatedResponse<T> is the body of
// every list answer: {"data":[...],"total":n}. The two request records are the bodies of the
// manifest-from-file and manifest-from-url calls; PaginationQuery and LogsQuery are the query
// records of the service list and the service logs (read by api/extractors, not by the kit).
//
// Every record is declared with the record kit, so its reader and compact writer come from one
// declaration. Plain values; nothing here logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/decode/record.hpp"
#include "base/openapi/components.hpp"
#include "http/message.hpp"
#include "manifest/manifest.hpp"

namespace kelvane::api {

struct ErrorResponse {
    std::string error;
    std::optional<std::string> details;
};

constexpr auto describe_record(decode::Tag<ErrorResponse>) {
    using namespace decode;
    return record<ErrorResponse>("ErrorResponse", required("error", &ErrorResponse::error),
                                 optional("details", &ErrorResponse::details));
}

template <typename T>
struct PaginatedResponse {
    std::vector<T> data;
    std::uint64_t total = 0;
};

template <typename T>
constexpr auto describe_record(decode::Tag<PaginatedResponse<T>>) {
    using namespace decode;
    using P = PaginatedResponse<T>;
    return record<P>("PaginatedResponse", required("data", &P::data), required("total", &P::total));
}

// The JSON body that sets a manifest, {"manifest": {...}}. Described in the API document; the
// manifest endpoint itself takes the bare manifest.
struct SetManifestRequest {
    manifest::Manifest manifest;
};

constexpr auto describe_record(decode::Tag<SetManifestRequest>) {
    using namespace decode;
    return record<SetManifestRequest>("SetManifestRequest",
                                      required("manifest", &SetManifestRequest::manifest));
}

struct SetManifestFromFileRequest {
    std::string path;
};

constexpr auto describe_record(decode::Tag<SetManifestFromFileRequest>) {
    using namespace decode;
    return record<SetManifestFromFileRequest>("SetManifestFromFileRequest",
                                              required("path", &SetManifestFromFileRequest::path));
}

struct SetManifestFromUrlRequest {
    std::string url;
};

constexpr auto describe_record(decode::Tag<SetManifestFromUrlRequest>) {
    using namespace decode;
    return record<SetManifestFromUrlRequest>("SetManifestFromUrlRequest",
                                             required("url", &SetManifestFromUrlRequest::url));
}

// Query of the service list: both fields absent when the query does not name them.
struct PaginationQuery {
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    bool operator==(const PaginationQuery&) const = default;
};

// Query of the service logs; the handler takes 100 lines when `lines` is absent.
struct LogsQuery {
    std::optional<std::uint64_t> lines;
    bool operator==(const LogsQuery&) const = default;
};

// Schemas in the API document (base/openapi/components.hpp). PaginatedResponse is generic: its
// schema takes the item schema as its one argument, and its instances are named
// "PaginatedResponse_<Item>" (openapi::append_instance<PaginatedResponse, Item>).
constexpr std::string_view schema_name(openapi::Tag<ErrorResponse>) { return "ErrorResponse"; }
json::Value compose_schema(openapi::Tag<ErrorResponse>);

// `args` holds the item schema; without one, `data` refers to the item component by name.
json::Value paginated_response_schema(std::span<const json::Value> args,
                                      std::string_view item_name);
template <typename T>
constexpr std::string_view schema_name(openapi::Tag<PaginatedResponse<T>>) {
    return "PaginatedResponse";
}
template <typename T>
json::Value compose_schema(openapi::Tag<PaginatedResponse<T>>, std::span<const json::Value> args) {
    return paginated_response_schema(args, openapi::component_name<T>());
}

constexpr std::string_view schema_name(openapi::Tag<SetManifestRequest>) {
    return "SetManifestRequest";
}
json::Value compose_schema(openapi::Tag<SetManifestRequest>);
void append_schemas(openapi::Tag<SetManifestRequest>, openapi::SchemaList& out);

constexpr std::string_view schema_name(openapi::Tag<SetManifestFromFileRequest>) {
    return "SetManifestFromFileRequest";
}
json::Value compose_schema(openapi::Tag<SetManifestFromFileRequest>);

constexpr std::string_view schema_name(openapi::Tag<SetManifestFromUrlRequest>) {
    return "SetManifestFromUrlRequest";
}
json::Value compose_schema(openapi::Tag<SetManifestFromUrlRequest>);

// A JSON answer: the status, content-type "application/json" and the (compact) JSON text.
http::Response json_response(http::Status status, std::string json);
// A handler's error answer: the status and {"error": message}.
http::Response error_response(http::Status status, std::string message);
// A plain-text answer ("text/plain; charset=utf-8"), as the router's own readers give.
http::Response text_response(http::Status status, std::string text);

}  // namespace kelvane::api
