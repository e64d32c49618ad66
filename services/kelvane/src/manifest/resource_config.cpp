/*
 * Builds the API document's schema for ResourceConfig; its three properties are optional and
 * nullable, as in the record's reader, and their names must be kept in step with describe_record.
 */
#include "manifest/resource_config.hpp"

namespace kelvane::manifest {

using openapi::Schema;

json::Value compose_schema(openapi::Tag<ResourceConfig>) {
    return Schema::object()
        .describe("Resource constraints (future-ready)")
        .property("memory", Schema::string().nullable().describe(R"(Memory limit (e.g., "512MB"))"))
        .property("cpu", Schema::number().nullable().format("float").describe(
                             "CPU limit (e.g., 0.5 for 50% of one core)"))
        .property("disk",
                  Schema::string().nullable().describe(R"(Disk usage limit (e.g., "1GB"))"));
}

}  // namespace kelvane::manifest
