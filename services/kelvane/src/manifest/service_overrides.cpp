/*
 * Lays an installation's env and argument changes over those of a service, and reads, writes and
 * describes the document that holds them. Reading and writing hand the entries to the codec of the
 * underlying map.
 */
#include "manifest/service_overrides.hpp"

namespace kelvane::manifest {

// Merging a base of A=1, B=2 with an override of B=3, C=4 gives A=1, B=3, C=4.
TextMap ServiceOverride::apply_env(TextMap base) const {
    if (env_merge_strategy == MergeStrategy::Replace) return env;
    // insert_or_assign lets the override win; a plain insert would keep the base value of an equal
    // key.
    for (const auto& [k, v] : env) base.insert_or_assign(k, v);
    return base;
}

std::vector<std::string> ServiceOverride::apply_args(std::vector<std::string> base) const {
    if (args_merge_strategy == MergeStrategy::Replace) return args;
    // Appended without comparing, so an argument present in both lists appears twice.
    base.insert(base.end(), args.begin(), args.end());
    return base;
}

decode::Result<void> kv_read(decode::Input& in, ServiceOverrides& out) {
    // Cleared first, so entries of an earlier read do not survive, even when this read fails.
    out.clear();
    KV_TRY(decode::Kind kind, in.peek());
    // Checked here so that the error names this type; the codec below is reached only with an
    // object.
    if (kind != decode::Kind::Map)
        return std::unexpected(in.invalid_type("struct ServiceOverrides"));
    return decode::Codec<std::map<std::string, ServiceOverride>>::read(in, out);
}

void kv_write(json::Writer& w, const ServiceOverrides& doc) {
    decode::Codec<std::map<std::string, ServiceOverride>>::write(w, doc);
}

}  // namespace kelvane::manifest

namespace kelvane::manifest {

using openapi::Schema;

json::Value compose_schema(openapi::Tag<MergeStrategy>) {
    return Schema::string_enum({"merge", "replace"})
        .describe("Merge strategy for environment variables and arguments");
}

// No property is marked required, since an absent field takes its default.
json::Value compose_schema(openapi::Tag<ServiceOverride>) {
    return Schema::object()
        .describe("Service override configuration")
        .property(
            "env",
            Schema::map_of(Schema::string()).describe("Environment variables to merge or replace"))
        .property(
            "env_merge_strategy",
            Schema::ref("MergeStrategy").describe("Environment merge strategy (merge or replace)"))
        .property(
            "args",
            Schema::array(Schema::string()).describe("Command-line arguments to append or replace"))
        .property(
            "args_merge_strategy",
            Schema::ref("MergeStrategy").describe("Arguments merge strategy (append or replace)"));
}

void append_schemas(openapi::Tag<ServiceOverride>, openapi::SchemaList& out) {
    // One pair per referring field, although both name the same component.
    openapi::append_components<MergeStrategy, MergeStrategy>(out);
}

json::Value compose_schema(openapi::Tag<ServiceOverrides>) {
    // The map is the whole record, so no propertyNames: the value schema carries the field text.
    return Schema::object()
        .describe("Service-specific runtime overrides (device-specific overrides)")
        .additional_properties(
            Schema::ref("ServiceOverride").describe("Per-service configuration overrides"));
}

}  // namespace kelvane::manifest
