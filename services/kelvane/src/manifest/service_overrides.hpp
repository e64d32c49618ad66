// Service overrides: per-installation changes of a binary service's environment and arguments,
// kept in the state database and exchanged whole through the REST API.
//
//   ServiceOverrides doc =
//   *decode::from_json_text<ServiceOverrides>(R"({"drovel":{"env":{...}}})");
//   manifest.override_with(doc);             // after platform resolution, before rendering
//   std::string stored = decode::to_json(doc);
//
// A document is an object of service name to ServiceOverride (a name given twice keeps the last
// entry); an entry holds env, env_merge_strategy, args, args_merge_strategy, each with its default
// when absent (null is not a default), also as an array of those four in order. Strategies are
// "merge" (add to the service's own, replacing equal env keys; append args) and "replace".
// Plain values; applying never fails (static services only get a WARN event).
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/decode/record.hpp"
#include "base/openapi/components.hpp"
#include "manifest/service.hpp"

namespace kelvane::manifest {

enum class MergeStrategy { Merge, Replace };

constexpr std::array<std::string_view, 2> enum_names(decode::Tag<MergeStrategy>) {
    return {"merge", "replace"};
}

struct ServiceOverride {
    TextMap env;
    MergeStrategy env_merge_strategy = MergeStrategy::Merge;
    std::vector<std::string> args;
    MergeStrategy args_merge_strategy = MergeStrategy::Merge;

    // The environment after the override: `base` with the override's pairs set (merge), or the
    // override's env alone (replace).
    TextMap apply_env(TextMap base) const;
    // The arguments after the override: `base` followed by the override's (merge), or the
    // override's alone (replace).
    std::vector<std::string> apply_args(std::vector<std::string> base) const;

    bool operator==(const ServiceOverride&) const = default;
};

constexpr auto describe_record(decode::Tag<ServiceOverride>) {
    using namespace decode;
    using O = ServiceOverride;
    return record<O>("ServiceOverride", defaulted("env", &O::env),
                     defaulted("env_merge_strategy", &O::env_merge_strategy),
                     defaulted("args", &O::args),
                     defaulted("args_merge_strategy", &O::args_merge_strategy));
}

// The overrides document: service name (matched exactly against manifest keys) to its override.
struct ServiceOverrides : std::map<std::string, ServiceOverride> {
    using std::map<std::string, ServiceOverride>::map;
};

// A document that is no object: invalid type, expected "struct ServiceOverrides".
decode::Result<void> kv_read(decode::Input& in, ServiceOverrides& out);
void kv_write(json::Writer& w, const ServiceOverrides& doc);

// Schemas in the API document (base/openapi/components.hpp).
constexpr std::string_view schema_name(openapi::Tag<MergeStrategy>) { return "MergeStrategy"; }
json::Value compose_schema(openapi::Tag<MergeStrategy>);

constexpr std::string_view schema_name(openapi::Tag<ServiceOverride>) { return "ServiceOverride"; }
json::Value compose_schema(openapi::Tag<ServiceOverride>);
void append_schemas(openapi::Tag<ServiceOverride>, openapi::SchemaList& out);

constexpr std::string_view schema_name(openapi::Tag<ServiceOverrides>) {
    return "ServiceOverrides";
}
json::Value compose_schema(openapi::Tag<ServiceOverrides>);

}  // namespace kelvane::manifest
