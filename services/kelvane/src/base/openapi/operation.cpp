/*
 * Collects the parts of one API operation and turns them into its OpenAPI JSON object. The setters
 * store their part and return the operation, so calls can be chained; build then assembles the
 * stored parts. Parameters accumulate, while a repeated summary, description, body or response
 * status replaces the earlier one.
 */
#include "base/openapi/operation.hpp"

#include <utility>

namespace kelvane::openapi {

namespace {

json::Value json_content(json::Value schema) {
    return json::Object{{"application/json", json::Object{{"schema", std::move(schema)}}}};
}

json::Value parameter(std::string_view name, std::string_view in, std::string_view description,
                      bool required, json::Value schema) {
    return json::Object{{"name", name},
                        {"in", in},
                        {"description", description},
                        {"required", required},
                        {"schema", std::move(schema)}};
}

}  // namespace

Operation::Operation(std::string_view operation_id) : id_(operation_id) {}

Operation& Operation::summary(std::string_view text) {
    summary_ = text;
    return *this;
}

Operation& Operation::describe(std::string_view text) {
    description_ = text;
    return *this;
}

Operation& Operation::path_parameter(std::string_view name, std::string_view description) {
    // Marked required because OpenAPI demands that of each path parameter.
    parameters_.push_back(parameter(name, "path", description, true, Schema::string()));
    return *this;
}

// The count may be left out or null; when given, it is an integer of at least 0.
Operation& Operation::query_count(std::string_view name, std::string_view description) {
    parameters_.push_back(
        parameter(name, "query", description, false, Schema::integer().nullable().minimum(0)));
    return *this;
}

Operation& Operation::json_body(json::Value schema) {
    body_ = json::Object{{"content", json_content(std::move(schema))}, {"required", true}};
    return *this;
}

// Replaces the whole entry for the status: calling this for 200 after the overload with a schema
// drops that schema.
Operation& Operation::response(unsigned status, std::string_view description) {
    responses_.insert_or_assign(status, json::Object{{"description", description}});
    return *this;
}

Operation& Operation::response(unsigned status, std::string_view description, json::Value schema) {
    responses_.insert_or_assign(status, json::Object{{"description", description},
                                                     {"content", json_content(std::move(schema))}});
    return *this;
}

// Copies the stored parts and leaves the operation unchanged, so it can be called again. Empty
// optional parts are left out, whereas operationId and responses are written even when empty.
json::Value Operation::build() const {
    json::Object out;
    if (!summary_.empty()) out.push_back({"summary", summary_});
    if (!description_.empty()) out.push_back({"description", description_});
    out.push_back({"operationId", id_});
    if (!parameters_.empty()) out.push_back({"parameters", parameters_});
    if (!body_.is_null()) out.push_back({"requestBody", body_});
    json::Object responses;
    for (const auto& [status, response] : responses_) {
        // JSON member names are strings, so status 200 becomes the key "200".
        responses.push_back({std::to_string(status), response});
    }
    out.push_back({"responses", std::move(responses)});
    return out;
}

// Runs append once on a fresh list, so a hook that fills a caller's list can be used as an
// expression.
SchemaList collect(void (*append)(SchemaList&)) {
    SchemaList list;
    append(list);
    return list;
}

}  // namespace kelvane::openapi
