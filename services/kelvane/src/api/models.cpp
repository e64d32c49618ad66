/*
 * Wraps JSON or plain text in HTTP answers and builds the schemas that the API document shows for
 * the API's records. Error answers pass through the JSON helper, so both have the same content
 * type. Most schema functions are overloads chosen by a tag that names the record. These schemas
 * are written separately from the record declarations in the header, so a changed field must be
 * changed in both places.
 */
#include "api/models.hpp"

#include <utility>

#include "base/decode/document.hpp"

namespace kelvane::api {

http::Response json_response(http::Status status, std::string json) {
    return http::Response::text(status, std::move(json), "application/json");
}

http::Response error_response(http::Status status, std::string message) {
    // The text goes through the JSON writer rather than being pasted together, so quotes and line
    // breaks in a message are escaped.
    return json_response(status, decode::to_json(ErrorResponse{std::move(message), std::nullopt}));
}

http::Response text_response(http::Status status, std::string text) {
    return http::Response::text(status, std::move(text), "text/plain; charset=utf-8");
}

}  // namespace kelvane::api

namespace kelvane::api {

using openapi::Schema;

json::Value compose_schema(openapi::Tag<ErrorResponse>) {
    return Schema::object()
        .describe("Standard error response")
        .required_property("error", Schema::string().describe("Error message"))
        .property("details", Schema::string().nullable().describe("Optional error details"));
}

json::Value paginated_response_schema(std::span<const json::Value> args,
                                      std::string_view item_name) {
    // Without an item schema the array refers to the item's component by name. The test also keeps
    // front() from being called on an empty span, which is undefined.
    json::Value items = args.empty() ? openapi::ref(item_name) : args.front();
    return Schema::object()
        .describe("Paginated response wrapper")
        .required_property("data", Schema::array(std::move(items)).describe("The actual data"))
        .required_property(
            "total", Schema::integer().minimum(0).describe("Total number of items available"));
}

json::Value compose_schema(openapi::Tag<SetManifestRequest>) {
    return Schema::object()
        .describe("Request body for setting manifest from JSON")
        .required_property("manifest", Schema::ref("Manifest").describe("Manifest in JSON format"));
}

void append_schemas(openapi::Tag<SetManifestRequest>, openapi::SchemaList& out) {
    // The schema above refers to "Manifest" only by name, so the component is appended here to
    // give that reference a target.
    openapi::append_components<manifest::Manifest>(out);
}

json::Value compose_schema(openapi::Tag<SetManifestFromFileRequest>) {
    return Schema::object()
        .describe("Request body for setting manifest from file")
        .required_property("path", Schema::string().describe("File path to load manifest from"));
}

json::Value compose_schema(openapi::Tag<SetManifestFromUrlRequest>) {
    return Schema::object()
        .describe("Request body for setting manifest from URL")
        .required_property("url", Schema::string().describe("URL to fetch manifest from"));
}

}  // namespace kelvane::api
