/*
 * Gives the restart settings their texts, default delays, validity check and API schemas. Delays
 * are kept as duration texts; validate parses them only to prove that they can be parsed and
 * throws the results away. The schema part is mostly prose that explains the backoff to API
 * readers. That prose and the enum schema repeat mode names and default delays as literals, so a
 * change to either in the code must be carried into the texts by hand.
 */
#include "manifest/restart_config.hpp"

#include "base/duration.hpp"

namespace kelvane::manifest {

// Uses the mode's number as an index into the enum's name list, so the enumerators must count up
// from 0 in the same order as that list. A new mode needs its name added at the matching position.
std::string_view to_text(RestartMode mode) {
    return enum_names(decode::Tag<RestartMode>{})[static_cast<std::size_t>(mode)];
}

// Gives the enumerator's own spelling, capitalised, unlike the lower-case words that the schema
// lists for the wire. The switch has no default case, so compilers that check enum switches can
// warn when a new mode is not handled.
std::string_view debug_name(RestartMode mode) {
    switch (mode) {
        case RestartMode::Never:
            return "Never";
        case RestartMode::Limited:
            return "Limited";
        case RestartMode::Always:
            return "Always";
    }
    // Reached only by a number that matches no enumerator, for instance after a cast; without this
    // return the function would run off its end, which is undefined behaviour.
    return "Limited";
}

// The schema text below quotes this value and the next as the defaults, so change them together.
// By the formula given there, 15s and 5m lead to waits of 15, 30, 60, 120 and 240 seconds; the
// sixth would be 480 and is capped at 300.
std::string default_restart_delay() { return "15s"; }
std::string default_restart_max_delay() { return "5m"; }

// Checks only that both delays parse as durations. They are parsed whatever the mode is, so even a
// service that never restarts needs two readable texts. The delays are not compared with each
// other, and mode and attempts are not looked at.
Result<void> RestartConfig::validate() const {
    // The added context names the field and quotes its text, so the user can find the setting.
    // `delay` goes first, and its failure returns at once, so when both texts are bad only this
    // one is reported.
    KV_TRY_VOID(context(base::parse_duration(delay),
                        "Invalid restart delay configuration '" + delay + "'"));
    KV_TRY_VOID(context(base::parse_duration(max_delay),
                        "Invalid restart max_delay configuration '" + max_delay + "'"));
    return {};
}

}  // namespace kelvane::manifest

namespace kelvane::manifest {

using openapi::Schema;

// These words are literals, separate from the name list that to_text reads; a renamed or added
// mode has to be entered in both places.
json::Value compose_schema(openapi::Tag<RestartMode>) {
    return Schema::string_enum({"never", "limited", "always"})
        .describe("Restart mode determines when and how services should be restarted");
}

namespace {

// Kept apart from compose_schema so that the property list there stays readable. In scenarios 2
// and 3 the first attempt waits `delay` itself, so the exponent is the attempt's number less one.
// With `10s` and a cap of `30s`, attempt 2 waits 10 * 2 = 20s, and attempt 3 would wait 10 * 4 =
// 40s but is capped at 30s.
std::string restart_config_text() {
    // Each comma ends one entry of the list. Where two literals follow each other without a comma,
    // the compiler joins them into a single entry, so adding a comma there would split the
    // sentence. Raw literals are used where the text contains double quotes; in those ending in
    // `))"` the first parenthesis is text and the second closes the literal.
    return openapi::lines({
        "Restart policy configuration with exponential backoff for crash loop protection",
        "",
        "# Purpose",
        "Automatically restarts failed services with exponential backoff delays to prevent",
        "crash loops (tight infinite restart loops that consume CPU/resources).",
        "",
        "**Important**: Restart policy works INDEPENDENTLY from health checks:",
        "- Health checks detect failures and report status",
        "- Restart policy decides recovery actions (restart with backoff)",
        "",
        "# Timing Configuration",
        "",
        "## `mode` - Restart Mode",
        "Determines the restart behavior:",
        "",
        "**Values:**",
        "- `never` = No restarts (manual intervention required)",
        "- `limited` = Restart up to `attempts` times (recommended)",
        "- `always` = Infinite restarts (use with caution)",
        "",
        "**Examples:**",
        "- Critical database: `mode: always` (must always run)",
        "- Web service: `mode: limited, attempts: 3` (fail fast if broken)",
        "- One-shot job: `mode: never` (manual recovery only)",
        "",
        "## `attempts` - Maximum Restart Attempts",
        "How many times to restart a service before giving up (only used when `mode: limited`).",
        "",
        "**Examples:**",
        "- Web service: `3` (fail fast if broken)",
        "- Background worker: `5` (moderate retry)",
        "- Critical database: `10` (try many times before failing)",
        "",
        "## `delay` - Initial Restart Delay (Base Delay)",
        "Time to wait before the **first** restart attempt. This is also the base for exponential "
        "backoff.",
        "",
        "**Formula**: `actual_delay = delay * 2^attempt_number` (capped at `max_delay`)",
        "",
        "**Examples:**",
        R"(- Fast recovery: `"5s"` (quick restart for transient failures))",
        R"(- Slow dependencies: `"30s"` (give external services time to recover))",
        R"(- Rate-limited APIs: `"60s"` (avoid hammering rate limits))",
        "",
        "## `max_delay` - Maximum Backoff Cap",
        "Maximum delay between restart attempts. Prevents exponential backoff from growing too "
        "large.",
        "",
        "**Examples:**",
        R"(- Quick recovery: `"1m"` (max 1 minute between retries))",
        R"(- Patient retry: `"5m"` (default, balanced approach))",
        R"(- Very patient: `"30m"` (long-running initialization))",
        "",
        "# Crash Loop Protection",
        "",
        "Without restart delays, services that crash on startup enter tight loops:",
        "```text",
        "Start \u2192 Crash (0ms) \u2192 Restart \u2192 Crash (0ms) \u2192 ...",
        "(Consumes 100% CPU, floods logs, wastes resources)",
        "```",
        "",
        "With exponential backoff:",
        "```text",
        "Start \u2192 Crash \u2192 Wait 15s \u2192 Restart \u2192 Crash \u2192 Wait 30s \u2192 "
        "Restart \u2192 Crash \u2192 Wait 60s \u2192 ...",
        "(Gives admin time to debug, reduces resource waste)",
        "```",
        "",
        "# Real-World Scenarios",
        "",
        "## Scenario 1: Critical Database (Many Retries)",
        "```yaml",
        "restart:",
        "  attempts: 10      # Try many times",
        R"(  delay: "30s"      # Wait for initialization)",
        R"(  max_delay: "10m"  # Cap at 10 minutes)",
        "```",
        "- Attempt 1: 30s delay",
        "- Attempt 2: 60s delay (30s * 2)",
        "- Attempt 3: 120s delay (30s * 4)",
        "- Attempt 4: 240s delay (30s * 8)",
        "- Attempt 5+: 600s delay (capped at max_delay)",
        "",
        "## Scenario 2: Fast-Fail Web Service",
        "```yaml",
        "restart:",
        "  attempts: 3       # Fail fast if broken",
        R"(  delay: "10s"      # Quick initial retry)",
        R"(  max_delay: "30s"  # Don't wait too long)",
        "```",
        "- Attempt 1: 10s delay",
        "- Attempt 2: 20s delay (10s * 2)",
        "- Attempt 3: 30s delay (capped at max_delay)",
        "",
        "## Scenario 3: Rate-Limited API Client",
        "```yaml",
        "restart:",
        "  attempts: 5       # Moderate retries",
        R"(  delay: "60s"      # Respect rate limits)",
        R"(  max_delay: "15m"  # Long backoff for rate limits)",
        "```",
        "- Attempt 1: 60s delay",
        "- Attempt 2: 120s delay (2 minutes)",
        "- Attempt 3: 240s delay (4 minutes)",
        "- Attempt 4: 480s delay (8 minutes)",
        "- Attempt 5: 900s delay (15 minutes, capped)",
        "",
        "## Scenario 4: Infinite Restarts (Use Carefully)",
        "```yaml",
        "restart:",
        "  mode: always      # Never give up",
        "  attempts: 0       # Ignored when mode=always",
        R"(  delay: "15s"      # Standard backoff)",
        R"(  max_delay: "5m"   # Cap at 5 minutes)",
        "```",
        "**Warning**: Infinite restarts can mask underlying issues. Use only for:",
        "- Essential infrastructure services (databases, message queues)",
        "- Services that MUST always run",
        "- Systems with external monitoring",
        "",
        "## Scenario 5: No Restarts (Manual Recovery)",
        "```yaml",
        "restart:",
        "  mode: never       # No restarts",
        "  attempts: 0       # Ignored when mode=never",
        R"(  delay: "15s"      # Still used for backoff if changed later)",
        R"(  max_delay: "5m")",
        "```",
        "Use when:",
        "- Service failures require manual intervention",
        "- Restarts could corrupt data",
        "- External orchestrator handles recovery",
        "",
        "# Common Patterns",
        "",
        "**Transient Failures** (network glitches, temporary unavailability):",
        "- Short delays (5-10s)",
        "- Moderate attempts (3-5)",
        "- Lower max_delay (1-2m)",
        "",
        "**Startup Dependencies** (waiting for databases, APIs):",
        "- Longer initial delay (30-60s)",
        "- More attempts (5-10)",
        "- Higher max_delay (5-10m)",
        "",
        "**Rate-Limited Services** (external APIs with quotas):",
        "- Very long delays (1-5m)",
        "- Fewer attempts (3-5)",
        "- Very high max_delay (15-30m)",
    });
}

}  // namespace

// No property is marked required, so an object that sets only `mode` fits the schema. Unlike the
// optional fields of Manifest, none is declared nullable either. The delays appear as plain
// strings without a format; whether such a text is a duration is decided in
// RestartConfig::validate.
json::Value compose_schema(openapi::Tag<RestartConfig>) {
    return Schema::object()
        .describe(restart_config_text())
        .property("attempts",
                  Schema::integer().format("int32").minimum(0).describe(openapi::lines(
                      {"Number of restart attempts before giving up (only used when mode=limited)",
                       "", "**Examples:**", "- Database: `10` (critical, try many times)",
                       "- Web service: `3` (fail fast if broken)",
                       "- Background job: `5` (moderate retry)"})))
        .property("delay",
                  Schema::string().describe(openapi::lines(
                      {"Initial restart delay (base for exponential backoff)", "",
                       "Time to wait before the first restart. Also serves as the base",
                       "for exponential backoff calculation: `delay * 2^attempt_number`", "",
                       "**Examples:**", R"(- Fast recovery: `"5s"` (transient failures))",
                       R"(- Standard: `"15s"` (default, balanced))",
                       R"(- Slow startup: `"30s"` (complex initialization))",
                       R"(- Rate-limited: `"60s"` (respect API limits))"})))
        .property("max_delay",
                  Schema::string().describe(openapi::lines(
                      {"Maximum restart delay (caps exponential backoff growth)", "",
                       "Prevents exponential backoff from growing infinitely large.",
                       "Once reached, all subsequent delays use this value.", "", "**Examples:**",
                       R"(- Quick recovery: `"1m"` (fast retry cycle))",
                       R"(- Standard: `"5m"` (default, balanced))",
                       R"(- Patient: `"10m"` (slow initialization))",
                       R"(- Very patient: `"30m"` (rate-limited APIs))"})))
        .property("mode",
                  Schema::ref("RestartMode")
                      .describe(openapi::lines({"Restart mode (never, limited, always)", "",
                                                "**Values:**", "- `never` = No restarts",
                                                "- `limited` = Restart up to `attempts` times",
                                                "- `always` = Infinite restarts"})));
}

// Adds RestartMode because the `mode` property refers to it by name and the reference needs a
// component to point at. Another Schema::ref in the schema above would need its type added here in
// the same way.
void append_schemas(openapi::Tag<RestartConfig>, openapi::SchemaList& out) {
    openapi::append_components<RestartMode>(out);
}

}  // namespace kelvane::manifest
