/*
 * Gives the health check settings their derived values and their OpenAPI schemas. The accessors
 * compute from the stored fields on each call and keep no result. The config schema joins a
 * reference to the method schema with the timing fields, so the method schema has to be registered
 * as a component beside it, which append_schemas does.
 */
#include "manifest/health_check.hpp"

#include <fmt/format.h>

namespace kelvane::manifest {

// The variant's index picks the tag, so the tag table must list its entries in the order of the
// variant's alternatives. Reordering one without the other would report the wrong method.
std::string_view HealthCheckMethod::tag() const { return kHealthCheckMethodTags[value.index()]; }

// Yields a URL only when the variant holds Http; for the other methods the result is empty, which
// is not an error. The port comes from the caller, since the URL does not use one from the method.
std::optional<std::string> HealthCheckMethod::http_url(std::uint16_t port) const {
    const auto* http = std::get_if<Http>(&value);
    if (http == nullptr) return std::nullopt;
    return fmt::format("http://localhost:{}{}", port, http->endpoint);
}

// The delay is kept as text and parsed on each call, so a malformed value shows up here as the
// parser's error string, and the caller has to handle it.
std::expected<base::Duration, std::string> HealthCheckConfig::delay_duration() const {
    return base::parse_duration(delay);
}

// Works as delay_duration does, on the timeout text; the two are parsed independently, so one may
// fail while the other succeeds.
std::expected<base::Duration, std::string> HealthCheckConfig::timeout_duration() const {
    return base::parse_duration(timeout);
}

}  // namespace kelvane::manifest

namespace kelvane::manifest {

using openapi::Schema;

// Describes the method as one of four object shapes, told apart by the "method" tag. These tag
// values (http, tcp, exec, logpattern) are written out here rather than taken from the table
// behind tag(), so a method added or renamed has to be changed in both places.
json::Value compose_schema(openapi::Tag<HealthCheckMethod>) {
    // A lambda, so that each use starts from a fresh schema: the nullable and description put on
    // "port" do not reach the array items of "expected_status".
    auto u16 = [] { return Schema::integer().format("int32").minimum(0); };
    // Exactly one branch must match, and the tag is what keeps them apart: "tcp" has no required
    // property of its own, so without the tag an object meant for another method could match it
    // too.
    return Schema::one_of(
               {Schema::object()
                    .describe("HTTP health check")
                    .required_property(
                        "endpoint",
                        Schema::string().describe(R"(HTTP endpoint path (e.g., "/health", "/"))"))
                    .property(
                        "expected_status",
                        Schema::array(u16()).nullable().describe(
                            "Expected HTTP status codes (defaults to [200] if not specified)"))
                    .tag("method", "http"),
                Schema::object()
                    .describe("TCP port connectivity check")
                    .property("port", u16().nullable().describe(
                                          "Port to check (defaults to service port if available)"))
                    .tag("method", "tcp"),
                Schema::object()
                    .describe("Execute command for health check")
                    .required_property("command", Schema::array(Schema::string())
                                                      .describe("Command and arguments to execute"))
                    .property("expected_exit_code",
                              Schema::integer().nullable().format("int32").describe(
                                  "Expected exit code (defaults to 0)"))
                    .tag("method", "exec"),
                Schema::object()
                    .describe("Log pattern monitoring")
                    .required_property(
                        "pattern", Schema::string().describe("Regex pattern to search for in logs"))
                    .property("indicates_health",
                              Schema::boolean().describe(
                                  "Whether pattern indicates health (true) or failure (false)"))
                    .tag("method", "logpattern")})
        .describe("Health check method with method-specific configuration");
}

// Describes a configuration as one flat object: the method's own fields and the timing fields
// stand side by side, as in the YAML scenarios below, with no nested method object.
json::Value compose_schema(openapi::Tag<HealthCheckConfig>) {
    // The timing fields are added with `property`, not `required_property`, unlike "endpoint",
    // "command" and "pattern" above. Durations are plain strings in the schema, so it accepts text
    // such as "soon"; that is caught only when the duration is parsed. The minimum of 0 for
    // "retries" admits the value that stands for unlimited.
    auto timing =
        Schema::object()
            .property("delay",
                      Schema::string().describe(openapi::lines(
                          {"Initial delay before first health check (startup grace period)", "",
                           "Allows services time to initialize before being checked.",
                           R"(Use "0s" for fast-start services, longer for databases/heavy apps.)",
                           "", R"(Examples: "0s", "15s", "30s", "60s")"})))
            .property("interval", Schema::string().describe(openapi::lines(
                                      {"Time between health checks (periodic check frequency)", "",
                                       "How often to check service health after the first check.",
                                       "Balance between fast failure detection and resource usage.",
                                       "", R"(Examples: "5s", "10s", "30s", "1m")"})))
            .property("retries", Schema::integer().format("int32").minimum(0).describe(
                                     "Number of retries before marking unhealthy (0 = unlimited)"))
            .property("timeout",
                      Schema::string().describe(openapi::lines(
                          {"Maximum time to wait for health check response", "",
                           "If check doesn't complete within timeout, it's considered failed.", "",
                           R"(Examples: "3s", "5s", "10s")"})));
    // With all_of, a value must satisfy both parts at once, so neither may forbid fields it does
    // not know: a part closed to additional properties would reject the other's. The reference is
    // by name and must match the name under which the method schema is registered. The empty
    // strings in the description are blank lines that separate its Markdown headings, paragraphs
    // and code blocks.
    return Schema::all_of({Schema::ref("HealthCheckMethod")
                               .describe("Health check method and method-specific configuration"),
                           timing})
        .describe(openapi::lines({
            "Health check configuration with explicit method selection",
            "",
            "# Purpose",
            "Proactively monitors running services to detect failures early.",
            "Health checks report service status; restart policy decides recovery actions.",
            "",
            "# Timing Configuration",
            "",
            "## `delay` - Initial Startup Grace Period",
            "Time to wait before the **first** health check. Gives services time to initialize.",
            "",
            "**Examples:**",
            R"(- Fast-start web service: `"0s"` (ready immediately, check right away))",
            R"(- Slow-start database: `"30s"` (needs initialization: schema, connections, etc.))",
            R"(- Heavy application: `"60s"` (large codebase, dependency loading))",
            "",
            "## `interval` - Periodic Check Frequency",
            "Time between **subsequent** health checks after the first one completes.",
            "",
            "**Examples:**",
            R"(- Critical service: `"5s"` (check frequently, detect failures fast))",
            R"(- Stable service: `"30s"` (check less often, reduce overhead))",
            R"(- Resource-intensive check: `"60s"` (avoid excessive load))",
            "",
            "## `timeout` - Maximum Check Duration",
            "How long to wait for a health check response before timing out.",
            "",
            "**Examples:**",
            R"(- Fast HTTP check: `"3s"` (should respond quickly))",
            R"(- Slow command: `"10s"` (complex health validation script))",
            "",
            "# Real-World Scenarios",
            "",
            "## Scenario 1: Fast Static Web App",
            "```yaml",
            "health_check:",
            "  method: http",
            R"(  delay: "0s"        # Ready immediately)",
            R"(  interval: "10s"    # Check every 10 seconds)",
            R"(  timeout: "3s"      # Should respond fast)",
            "```",
            "",
            "## Scenario 2: Slow Database Service",
            "```yaml",
            "health_check:",
            "  method: tcp",
            R"(  delay: "45s"       # Needs time for schema init)",
            R"(  interval: "30s"    # Stable, check less often)",
            R"(  timeout: "5s"      # Connection should be quick)",
            "```",
            "",
            "## Scenario 3: Microservice with Dependencies",
            "```yaml",
            "health_check:",
            "  method: http",
            R"(  endpoint: "/health")",
            R"(  delay: "15s"       # Wait for dependency connections)",
            R"(  interval: "10s"    # Check regularly)",
            R"(  timeout: "3s"      # Fast response expected)",
            "```",
        }));
}

// Collects what the configuration schema refers to. The timing part is written inline and needs no
// entry; a further `Schema::ref` in compose_schema would need its type appended here, or the
// reference would point at nothing in the finished document.
void append_schemas(openapi::Tag<HealthCheckConfig>, openapi::SchemaList& out) {
    openapi::append_components<HealthCheckMethod>(out);
}

}  // namespace kelvane::manifest
