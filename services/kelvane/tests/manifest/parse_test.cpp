// Manifest::from_string: the JSON-then-YAML fallback, which error is reported, name filling and
// validation of manifest text.
#include <gtest/gtest.h>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "manifest/manifest.hpp"

namespace kelvane::manifest {
namespace {

// Feeds small texts to Manifest::from_string and compares the outcome word for word. parse_error
// returns the message of a failed parse, after checking that its kind is Manifest, and returns
// "<parsed>" on success so that an unexpected success shows up as a plain mismatch in the tables.
// The tests go from texts neither reader accepts, through texts that need the YAML reader, to
// manifests that read well but break a validation rule. The last test reads one large manifest in
// both notations and requires equal records and equal serialized text.
std::string parse_error(std::string_view text) {
    auto r = Manifest::from_string(text);
    if (r) return "<parsed>";
    EXPECT_EQ(r.error().kind(), KelvaneError::Kind::Manifest);
    return r.error().message();
}

// Marks a failure to read the text at all; validation errors start with "Manifest error: " and go
// straight on to the service or version at fault.
const std::string kPrefix = "Manifest error: Failed to parse as JSON or YAML: ";

TEST(FromString, ReaderFailuresReportTheYamlMessage) {
    struct Case {
        std::string what, text, expected;
    };
    // Text with no document at all gives the EOF message, while "---" opens an empty document that
    // merely lacks its fields. A second document is refused even when it is empty, as after a
    // trailing marker, but an error in the first document is reported ahead of that. In the broken
    // JSON, column 31 is the "]" right after the "{" of services at column 30.
    const Case cases[] = {
        {"empty text", "", kPrefix + "EOF while parsing a value"},
        {"only comments", "# nothing\n\n", kPrefix + "EOF while parsing a value"},
        {"one empty document", "---\n", kPrefix + "missing field `version` at line 2 column 1"},
        {"two valid documents", "version: 1\nservices: {}\n---\nversion: 2\nservices: {}\n",
         kPrefix + "deserializing from YAML containing more than one document is not supported"},
        {"first of two documents invalid", "version: 1\n---\nversion: 2\nservices: {}\n",
         kPrefix + "missing field `services` at line 1 column 1"},
        {"a trailing document marker", "version: 1\nservices: {}\n---\n",
         kPrefix + "deserializing from YAML containing more than one document is not supported"},
        {"broken JSON gets the YAML parser's message", R"({"version": "1", "services": {])",
         kPrefix +
             "services: did not find expected node content at line 1 column 31, while parsing a "
             "flow node"},
        {"a JSON reader error is never shown", R"({"version": "1"})",
         kPrefix + "missing field `services` at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_error(c.text), c.expected);
    }
}

TEST(FromString, YamlAcceptsWhatJsonRefuses) {
    // A number as version fails the JSON reader; YAML takes it as text.
    auto m = Manifest::from_string(R"({"version": 2, "services": {}})");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->version, "2");
    // YAML's flow style is more lenient than JSON: unquoted keys, a trailing comma.
    m = Manifest::from_string(R"({version: "1", services: {},})");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->version, "1");
    // The marker here opens the one document there is; a marker after the content would open a
    // second one and be refused.
    m = Manifest::from_string("---\nversion: 1\nservices: {}\n");
    EXPECT_TRUE(m.has_value()) << "a document marker before the manifest is accepted";
}

TEST(FromString, FillsNamesAndValidates) {
    auto m = Manifest::from_string(R"({"version": "1", "services": {
        "web": {"label": "", "source": "s", "type": "binary", "binary": "b"},
        "job": {"name": "api", "label": "J", "source": "j", "type": "binary", "binary": "b"}}})");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    // "web" has no name and takes its key, while "job" keeps the name it was given, "api".
    EXPECT_EQ(m->services.at("web").name, "web");
    EXPECT_EQ(m->services.at("job").name, "api");

    struct Case {
        std::string what, services, expected;
    };
    // The first two rows break two rules at once and so fix the order of the checks: an empty
    // source is reported ahead of port 0 and ahead of a missing binary. The second row also shows
    // that messages use the service's name, "api", rather than its key, "web". The restart rows
    // append the text from base::parse_duration, so rewording that error does not break them.
    const Case cases[] = {
        {"empty source wins", R"("web": {"label": "L", "source": "", "type": "static", "port": 0})",
         "Manifest error: Service 'web' must have a 'source' field"},
        {"messages use the name",
         R"("web": {"name": "api", "label": "L", "source": "", "type": "binary"})",
         "Manifest error: Service 'api' must have a 'source' field"},
        {"binary without binary", R"("web": {"label": "L", "source": "s", "type": "binary"})",
         "Manifest error: Service 'web' of type 'binary' must have 'binary' field or variants"},
        {"static port 0", R"("web": {"label": "L", "source": "s", "type": "static", "port": 0})",
         "Manifest error: Service 'web' has invalid port: 0 (port 0 is not allowed)"},
        {"binary port 0",
         R"("web": {"label": "L", "source": "s", "type": "binary", "binary": "b", "port": 0})",
         "Manifest error: Service 'web' has invalid port: 0 (port 0 is not allowed)"},
        {"restart delay",
         R"("web": {"label": "L", "source": "s", "type": "binary", "binary": "b", "restart": {"delay": "soon"}})",
         "Manifest error: Service 'web': Configuration error: Invalid restart delay configuration "
         "'soon': " +
             base::parse_duration("soon").error()},
        {"restart max_delay",
         R"("web": {"label": "L", "source": "s", "type": "binary", "binary": "b", "restart": {"max_delay": "5 parsecs"}})",
         "Manifest error: Service 'web': Configuration error: Invalid restart max_delay "
         "configuration '5 parsecs': " +
             base::parse_duration("5 parsecs").error()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row holds just the inside of the services object; this line adds the version and
        // the closing braces.
        EXPECT_EQ(parse_error(R"({"version": "1", "services": {)" + c.services + "}}"), c.expected);
    }
    EXPECT_EQ(parse_error(R"({"version": "", "services": {}})"),
              "Manifest error: Manifest version cannot be empty");
    // An empty delay written in YAML fails validation too.
    EXPECT_EQ(parse_error("version: 1\nservices:\n  web:\n    label: L\n    source: s\n"
                          "    type: binary\n    binary: b\n    restart:\n      delay:\n"),
              "Manifest error: Service 'web': Configuration error: Invalid restart delay "
              "configuration '': " +
                  base::parse_duration("").error());

    // These oddities pass: an empty label, a shutdown timeout and a health check delay that are
    // not durations, and a binary service without a binary. For the last one an empty variants map
    // is enough, whereas the same service without the variants key is refused in the table above.
    auto lax = Manifest::from_string(R"({"version": "1", "services": {"web": {"label": "",
        "source": "s", "type": "binary", "variants": {}, "shutdown_timeout": "whenever",
        "health_check": {"method": "tcp", "delay": "soon"}}}})");
    EXPECT_TRUE(lax.has_value()) << "only source, kind, ports and restart delays are checked";
}

TEST(FromString, LogsOneDebugLine) {
    base::log::ScopedCapture capture;
    ASSERT_TRUE(Manifest::from_string(R"({"version": "1", "services": {}})").has_value());
    EXPECT_EQ(capture->messages(base::log::Level::Debug, "kelvane::manifest::manifest"),
              std::vector<std::string>{"Parsing manifest string"});
    // The check above looks at one level and one target; this count rules out further events
    // elsewhere, such as a warning that the JSON attempt failed.
    EXPECT_EQ(capture->events().size(), 1u);
}

// Sets most kinds of field at once: lists, numbers, durations, both service types, and variants
// that change just the source or the whole type. The {{...}} templates are plain text at this
// stage, because from_string does not render them.
constexpr std::string_view kJsonManifest = R"({
  "version": "2.1",
  "source": "https://example.invalid/manifest.json",
  "services": {
    "drovel": {
      "label": "Drovel", "description": "sync daemon",
      "source": "https://example.invalid/{{HostPlatform}}/drovel.tar.gz",
      "type": "binary", "binary": "bin/drovel", "port": 9100,
      "env": {"DROVEL_HOME": "{{ServiceDataDir}}", "LOG": "info"},
      "args": ["--port", "{{ServicePort}}"],
      "health_check": {"method": "http", "endpoint": "/status", "expected_status": [200, 204], "interval": "5s"},
      "restart": {"mode": "always", "attempts": 0, "delay": "1s", "max_delay": "1m"},
      "resources": {"memory": "256MB", "cpu": 0.5},
      "shutdown_timeout": "10s",
      "variants": {"linux-arm64": {"source": "https://example.invalid/arm/drovel.tar.gz"},
                   "darwin": {"type": "static", "port": 9100}}
    },
    "ui": {
      "label": "UI", "source": "https://example.invalid/ui.zip", "type": "static", "port": 8080,
      "spa_mode": true, "runtime_config": {"API": "http://{{HostLanIp}}:7333"},
      "health_check": {"method": "logpattern", "pattern": "ready", "indicates_health": false}
    }
  }
})";

// Has to change together with kJsonManifest, since the test below demands equal records. The
// leading # line is not JSON, so this text can be read only by the YAML reader. Values that begin
// with {{ need their quotes, because a bare { opens a YAML flow mapping.
constexpr std::string_view kYamlManifest = R"(# the same manifest as YAML
version: "2.1"
source: https://example.invalid/manifest.json
services:
  drovel:
    label: Drovel
    description: sync daemon
    source: "https://example.invalid/{{HostPlatform}}/drovel.tar.gz"
    type: binary
    binary: bin/drovel
    port: 9100
    env:
      DROVEL_HOME: "{{ServiceDataDir}}"
      LOG: info
    args: ["--port", "{{ServicePort}}"]
    health_check:
      method: http
      endpoint: /status
      expected_status: [200, 204]
      interval: 5s
    restart: {mode: always, attempts: 0, delay: 1s, max_delay: 1m}
    resources: {memory: 256MB, cpu: 0.5}
    shutdown_timeout: 10s
    variants:
      linux-arm64:
        source: https://example.invalid/arm/drovel.tar.gz
      darwin:
        type: static
        port: 9100
  ui:
    label: UI
    source: https://example.invalid/ui.zip
    type: static
    port: 8080
    spa_mode: true
    runtime_config:
      API: "http://{{HostLanIp}}:7333"
    health_check:
      method: logpattern
      pattern: ready
      indicates_health: false
)";

TEST(FromString, YamlAndJsonOfTheSameContentAgree) {
    auto from_json = Manifest::from_string(kJsonManifest);
    auto from_yaml = Manifest::from_string(kYamlManifest);
    ASSERT_TRUE(from_json.has_value()) << from_json.error().message();
    ASSERT_TRUE(from_yaml.has_value()) << from_yaml.error().message();
    EXPECT_EQ(*from_json, *from_yaml);
    // Comparing the serialized text as well means that neither notation leaves a trace in the
    // output, for example in the order of services.
    EXPECT_EQ(from_json->serialize(), from_yaml->serialize());

    // Equality alone would also hold if both readers dropped the same field, so a few values are
    // checked against what the texts say.
    const auto& drovel = from_yaml->services.at("drovel");
    EXPECT_EQ(drovel.name, "drovel");
    EXPECT_EQ(drovel.restart.mode, RestartMode::Always);
    EXPECT_EQ(drovel.resources.cpu, 0.5f);
    ASSERT_TRUE(drovel.variants.has_value());
    // The darwin variant names its own type and therefore carries a full config, here a static one
    // for a service that is otherwise binary.
    ASSERT_TRUE(drovel.variants->at("darwin").config.has_value());
    EXPECT_EQ(drovel.variants->at("darwin").config->type(), ServiceType::Static);
    // What is written reads back to the same record.
    auto back = Manifest::from_json(from_yaml->serialize());
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // The comparison covers the variants too, which are still present because the manifest has not
    // been resolved.
    EXPECT_EQ(*back, *from_yaml);
}

}  // namespace
}  // namespace kelvane::manifest
