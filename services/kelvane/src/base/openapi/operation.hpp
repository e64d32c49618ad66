// openapi::Operation: builds one operation object of the API document, with its members in the
// document's order whatever the order of the calls.
//
//   json::Value op = openapi::Operation("get_service")
//                        .summary("Get a specific service by name")
//                        .path_parameter("name", "Service name")
//                        .response(200, "Service details", openapi::ref<ServiceInstance>())
//                        .response(404, "Service not found", openapi::ref<ErrorResponse>())
//                        .build();
//
// Members, as far as present: summary, description, operationId, parameters, requestBody,
// responses. `tags` is not written: the document root sets it from the operation's entry.
// Parameters keep the order of the calls; responses are keyed by the status code as text and
// written in ascending order of the code (a status given again replaces the earlier response).
// Every body, of a request or a response, is "application/json" with the given schema, normally
// a bare component reference. A response without a body holds its description alone.
//
// A plain value: building never fails and keeps nothing.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/openapi/components.hpp"

namespace kelvane::openapi {

class Operation {
public:
    explicit Operation(std::string_view operation_id);

    Operation& summary(std::string_view text);
    Operation& describe(std::string_view text);
    // A required path segment `{name}` holding text.
    Operation& path_parameter(std::string_view name, std::string_view description);
    // An optional query parameter holding a count: a non-negative integer or nothing.
    Operation& query_count(std::string_view name, std::string_view description);
    // A required JSON request body.
    Operation& json_body(json::Value schema);
    Operation& response(unsigned status, std::string_view description);
    Operation& response(unsigned status, std::string_view description, json::Value schema);

    json::Value build() const;
    operator json::Value() const { return build(); }

private:
    std::string id_;
    std::string summary_;
    std::string description_;
    json::Array parameters_;
    json::Value body_;
    std::map<unsigned, json::Value> responses_;
};

// The schema list that `append` fills, for an operation entry.
SchemaList collect(void (*append)(SchemaList&));

}  // namespace kelvane::openapi
