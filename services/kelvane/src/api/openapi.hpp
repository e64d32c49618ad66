// api/openapi: the OpenAPI 3.1 document of the REST API, built from fixed data.
//
//   json::Value doc = api::ApiDoc::openapi();               // a new document on every call
//   const std::string& text = api::ApiDoc::openapi_json();  // its compact JSON, built once
//
// Members, in order: openapi ("3.1.0"), info, servers, paths, components (schemas only), tags.
// Nothing depends on configuration, state or the request; building cannot fail. A build costs
// milliseconds of CPU, so the compact text that GET /api/openapi.json serves is built on the
// first call and kept for the life of the process (thread-safe; never changes after).
//
// Components: the 25 record types of the API are registered in a fixed order, each with its
// schema list first (base/openapi/components.hpp); then the schema lists of the operations, in
// operation order. A name entered again replaces the stored schema, so each component appears
// once; the map is written sorted by name.
//
// Paths: every operation entry is placed under its path and method. The first entry for a method
// on a path wins; later ones for the same slot are dropped. A path item writes its operations in
// the order get, put, post, delete, options, head, patch, trace (other methods are not written);
// paths are written in ascending byte order. The entry's tag becomes the operation's `tags`.
//
// Adding operations: each handler module declares, in api/handlers/<module>.hpp,
//
//   std::vector<api::OperationEntry> openapi_operations();
//
// returning its entries in the order of the API's operation table; `operation_entries()` in
// openapi.cpp appends the modules' lists in that same order (health, manifest, overrides,
// services, orchestrator). An entry's schema list holds what the operation refers to, request
// body first, then the responses by ascending status code, e.g.
//
//   openapi::SchemaList list;
//   openapi::append_components<manifest::Manifest, api::ErrorResponse>(list);
//   openapi::append_instance<api::PaginatedResponse, manifest::Manifest>(list);  // list answers
//
// and its operation object refers to components with the bare openapi::ref<T>() (or
// openapi::instance_ref<api::PaginatedResponse, T>()).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/openapi/components.hpp"

namespace kelvane::api {

// One operation of the document.
struct OperationEntry {
    std::string path;       // path template, parameters in braces: "/api/services/{name}"
    std::string method;     // lower case: "get", "post", "delete", ...
    std::string tag;        // one of the document's five tags
    json::Value operation;  // summary, description, operationId, ...; `tags` is set from `tag`
    openapi::SchemaList schemas;
};

// Every operation entry of the API, in operation table order.
std::vector<OperationEntry> operation_entries();

class ApiDoc {
public:
    // The document with the API's own operations.
    static json::Value openapi();
    static const std::string& openapi_json();

    // The document over the given operations (the API's own in openapi()).
    static json::Value build(std::span<const OperationEntry> operations);
};

}  // namespace kelvane::api
