// JSON reading and writing of the manifest records: defaults, written forms, and every class of
// reading failure with its whole message.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/decode/document.hpp"
#include "manifest/manifest.hpp"

namespace kelvane::manifest {
namespace {

// Reads text as T and hands the value on by move. A failed read is recorded with the text and the
// reader's message but does not stop the test: the caller then gets a default-constructed T, so T
// must be default-constructible, and later expectations may fail as a consequence of the first.
template <typename T>
T read_ok(std::string_view text) {
    auto r = decode::from_json_text<T>(text);
    EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().message);
    return r ? std::move(*r) : T{};
}

// Returns the whole error message, or the marker "<read>" when the text was accepted. Comparing
// with a message therefore fails visibly on an unexpected success, and comparing for inequality
// with the marker checks that reading fails without fixing the wording.
template <typename T>
std::string read_error(std::string_view text) {
    auto r = decode::from_json_text<T>(text);
    return r ? std::string("<read>") : r.error().message;
}

// Reads through read_ok, so a text that cannot be read is reported there and the default T is
// written instead.
template <typename T>
std::string round_trip(std::string_view text) {
    return decode::to_json(read_ok<T>(text));
}

// One row of a table, used by both expect_written and expect_errors; which meaning `expected` has
// depends on the function that receives the row.
struct Case {
    std::string input;
    std::string expected;  // the written form, or the whole error message
};

// Compares the exact written text, so key order, omitted keys and number forms are part of the
// check. The expectation is non-fatal and the trace names the input, so one run reports each
// failing row.
template <typename T>
void expect_written(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(round_trip<T>(c.input), c.expected);
    }
}

// Compares whole messages including line and column, so adding or removing even a space in an
// input shifts the expected column.
template <typename T>
void expect_errors(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(read_error<T>(c.input), c.expected);
    }
}

// The written order is fixed: the method, the keys of that method, then the four timing keys.
// Absent optional values are left out, while timing defaults are written in full.
TEST(HealthCheckJson, DefaultsAndWrittenForms) {
    EXPECT_EQ(
        decode::to_json(HealthCheckConfig{}),
        R"({"method":"http","endpoint":"/health","delay":"0s","interval":"10s","timeout":"3s","retries":3})");
    // An empty expected_status list is a value and is written back; null counts as absent and
    // disappears. A method may also be given by zero-based index, so 2 is `exec`. 4294967295 and
    // 65535 are the largest values that fit u32 and u16. Durations are kept as text, which is why
    // "soon" passes through unchanged.
    expect_written<HealthCheckConfig>({
        {R"({"method": "tcp"})",
         R"({"method":"tcp","delay":"0s","interval":"10s","timeout":"3s","retries":3})"},
        {R"({"method": "logpattern", "pattern": "ready"})",
         R"({"method":"logpattern","pattern":"ready","indicates_health":true,"delay":"0s","interval":"10s","timeout":"3s","retries":3})"},
        {R"({"method": "http", "endpoint": "/h", "expected_status": []})",
         R"({"method":"http","endpoint":"/h","expected_status":[],"delay":"0s","interval":"10s","timeout":"3s","retries":3})"},
        {R"({"method": "http", "endpoint": "/h", "expected_status": null})",
         R"({"method":"http","endpoint":"/h","delay":"0s","interval":"10s","timeout":"3s","retries":3})"},
        {R"({"method": 2, "command": [], "expected_exit_code": -1, "retries": 4294967295})",
         R"({"method":"exec","command":[],"expected_exit_code":-1,"delay":"0s","interval":"10s","timeout":"3s","retries":4294967295})"},
        // Keys of other methods and unknown keys are skipped and not written back.
        {R"({"endpoint": "/h", "method": "tcp", "port": 65535, "bogus": [1, {}]})",
         R"({"method":"tcp","port":65535,"delay":"0s","interval":"10s","timeout":"3s","retries":3})"},
        {R"({"method": "http", "endpoint": "/h", "delay": "soon"})",
         R"({"method":"http","endpoint":"/h","delay":"soon","interval":"10s","timeout":"3s","retries":3})"},
    });
}

// The columns show two stages. Timing keys are checked while the map is read, so a bad value is
// located at its first character: `{"retries": -1` gives column 13. The method and its keys are
// resolved once the map is complete, so their errors point at the closing brace: `{"method":
// "http"}` gives column 18. Duplicates follow the same split: a second `timeout` is located at its
// key, a second `method` at the end of the object. A JSON http method must name its endpoint, even
// though a default-constructed config has one.
TEST(HealthCheckJson, ReadingFailures) {
    expect_errors<HealthCheckConfig>({
        {R"({"method": "http"})", "missing field `endpoint` at line 1 column 18"},
        {R"({"endpoint": "/health", "delay": "0s"})", "missing field `method` at line 1 column 38"},
        {R"({"method": "HTTP", "endpoint": "/"})",
         "unknown variant `HTTP`, expected one of `http`, `tcp`, `exec`, `logpattern` at line 1 "
         "column 35"},
        {R"({"method": 4})",
         "invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 13"},
        {R"({"method": null})",
         "invalid type: null, expected variant identifier at line 1 column 16"},
        {R"({"method": "http", "endpoint": "/", "expected_status": 200})",
         "invalid type: integer `200`, expected a sequence at line 1 column 59"},
        {R"({"retries": 4294967296, "method": "tcp"})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 13"},
        {R"({"retries": -1, "method": "tcp"})",
         "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {R"({"method": "tcp", "port": 65536})",
         "invalid value: integer `65536`, expected u16 at line 1 column 32"},
        {R"({"method": "exec", "command": "ping -c1 x"})",
         "invalid type: string \"ping -c1 x\", expected a sequence at line 1 column 43"},
        {R"({"method": "http", "endpoint": "/", "delay": null})",
         "invalid type: null, expected a string at line 1 column 46"},
        {R"({"method": "logpattern", "pattern": "x", "indicates_health": null})",
         "invalid type: null, expected a boolean at line 1 column 66"},
        {R"({"timeout": "1s", "timeout": "2s"})", "duplicate field `timeout` at line 1 column 19"},
        {R"({"method": "tcp", "method": "http"})", "duplicate field `method` at line 1 column 35"},
        // Timing failures come before method failures: the method is read after the map.
        {R"({"method": "HTTP", "retries": -1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 31"},
        {"[]", "invalid type: sequence, expected struct HealthCheckConfig at line 1 column 1"},
        {"null", "invalid type: null, expected struct HealthCheckConfig at line 1 column 1"},
    });
}

TEST(HealthCheckJson, HttpUrlAndDurations) {
    HealthCheckMethod http{HealthCheckMethod::Http{"/health", std::nullopt}};
    EXPECT_EQ(http.http_url(8080), "http://localhost:8080/health");
    EXPECT_EQ(http.http_url(0), "http://localhost:0/health");
    HealthCheckMethod bare{HealthCheckMethod::Http{"health", std::nullopt}};
    EXPECT_EQ(bare.http_url(8080), "http://localhost:8080health");
    EXPECT_EQ(HealthCheckMethod{HealthCheckMethod::Tcp{}}.http_url(80), std::nullopt);
    EXPECT_EQ(HealthCheckMethod{HealthCheckMethod::Exec{}}.http_url(80), std::nullopt);
    EXPECT_EQ(HealthCheckMethod{HealthCheckMethod::LogPattern{}}.http_url(80), std::nullopt);

    // The duration accessors parse the stored text when called, so assigning to `delay` changes
    // the next result. Text that does not parse gives an empty optional rather than an error,
    // which is how a value accepted by the JSON reader shows up as bad later.
    HealthCheckConfig hc;
    EXPECT_EQ(hc.delay_duration(), base::Duration{});
    EXPECT_EQ(hc.timeout_duration(), base::Duration::from_secs(3));
    hc.delay = "soon";
    EXPECT_EQ(hc.delay_duration(), base::parse_duration("soon"));
    EXPECT_FALSE(hc.delay_duration().has_value());
}

// A restart record can be read from an object or from an array whose elements fill mode, attempts,
// delay and max_delay in that order.
TEST(RestartJson, DefaultsAndWrittenForms) {
    const std::string defaults =
        R"({"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"})";
    EXPECT_EQ(decode::to_json(RestartConfig{}), defaults);
    // Missing trailing array elements take their defaults: ["never", 0] sets mode and attempts and
    // leaves "15s" and "5m". The mode may also be an object with the mode name as its single key
    // and null as its value; it is written back as a plain string.
    expect_written<RestartConfig>({
        {"{}", defaults},
        {"[]", defaults},
        {R"(["never", 0])", R"({"mode":"never","attempts":0,"delay":"15s","max_delay":"5m"})"},
        {R"({"mode": "always"})",
         R"({"mode":"always","attempts":3,"delay":"15s","max_delay":"5m"})"},
        {R"({"mode": "never", "unknown": {"x": 1}})",
         R"({"mode":"never","attempts":3,"delay":"15s","max_delay":"5m"})"},
        {R"({"mode": {"always": null}})",
         R"({"mode":"always","attempts":3,"delay":"15s","max_delay":"5m"})"},
        {R"({"delay": "soon", "max_delay": "1s"})",
         R"({"mode":"limited","attempts":3,"delay":"soon","max_delay":"1s"})"},
    });
    // The debug names are capitalised, unlike the JSON names. The two are not interchangeable: the
    // reader rejects "Always".
    EXPECT_EQ(debug_name(RestartMode::Never), "Never");
    EXPECT_EQ(debug_name(RestartMode::Limited), "Limited");
    EXPECT_EQ(debug_name(RestartMode::Always), "Always");
}

// Fields with defaults may be left out, but null does not stand for a left-out field and is an
// error. Mode names are matched exactly, with no trimming or case folding. Unlike the health check
// method, a mode cannot be given as a number. Value errors point at the start of the value, so
// `{"mode": 1}` fails at column 10.
TEST(RestartJson, ReadingFailures) {
    expect_errors<RestartConfig>({
        {R"({"mode": "Always"})",
         "unknown variant `Always`, expected one of `never`, `limited`, `always` at line 1 column "
         "10"},
        {R"({"mode": " never"})",
         "unknown variant ` never`, expected one of `never`, `limited`, `always` at line 1 column "
         "10"},
        {R"({"mode": null})", "expected value at line 1 column 10"},
        {R"({"mode": 1})", "expected value at line 1 column 10"},
        {R"({"attempts": null})", "invalid type: null, expected u32 at line 1 column 14"},
        {R"({"attempts": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        {R"({"attempts": 1.5})",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
        {R"({"attempts": 4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 14"},
        {R"({"delay": null})", "invalid type: null, expected a string at line 1 column 11"},
        {R"({"delay": 15})", "invalid type: integer `15`, expected a string at line 1 column 11"},
        {R"({"mode": "never", "mode": "never"})", "duplicate field `mode` at line 1 column 19"},
        {"true", "invalid type: boolean `true`, expected struct RestartConfig at line 1 column 1"},
    });
    // Short arrays are accepted, but a fifth element has no field to go to and must fail. Only the
    // failure is fixed here, not its message.
    EXPECT_NE(read_error<RestartConfig>(R"(["never", 1, "1s", "2s", "extra"])"), "<read>");
}

// The three fields are optional and null means absent, so a default record is written as an empty
// object. Whole cpu numbers gain a fraction when written, 2 becoming 2.0, and a negative cpu is
// read without a range check.
TEST(ResourceJson, WrittenFormsAndFailures) {
    EXPECT_EQ(decode::to_json(ResourceConfig{}), "{}");
    expect_written<ResourceConfig>({
        {R"({"memory": "512MB"})", R"({"memory":"512MB"})"},
        {R"({"cpu": 2})", R"({"cpu":2.0})"},
        {R"({"disk": "1GB", "cpu": 0.5, "memory": null})", R"({"cpu":0.5,"disk":"1GB"})"},
        {R"({"cpu": null})", "{}"},
        {R"({"cpu": -1})", R"({"cpu":-1.0})"},
        {R"(["1G", 1.5, null])", R"({"memory":"1G","cpu":1.5})"},
        // Beyond the float range cpu becomes infinite, written as null: it reads back absent.
        {R"({"cpu": 1e300})", R"({"cpu":null})"},
    });
    // The array form needs its three elements, with null for an absent one, unlike the restart
    // record, whose array may be short. A short array is reported at its closing bracket: column 2
    // for `[]`, column 6 for `["1G"]`.
    expect_errors<ResourceConfig>({
        {"[]",
         "invalid length 0, expected struct ResourceConfig with 3 elements at line 1 column 2"},
        {R"(["1G"])",
         "invalid length 1, expected struct ResourceConfig with 3 elements at line 1 column 6"},
        {R"({"memory": 512})",
         "invalid type: integer `512`, expected a string at line 1 column 12"},
        {R"({"cpu": "1"})", "invalid type: string \"1\", expected f32 at line 1 column 9"},
        {R"({"disk": "1", "disk": "2"})", "duplicate field `disk` at line 1 column 15"},
    });
    EXPECT_NE(read_error<ResourceConfig>(R"(["1G", 1, "2G", 4])"), "<read>");
}

// A service entry with `label` and `source` and the given kind keys.
std::string entry(std::string_view kind_keys) {
    // The fixed part ends in a comma, so kind_keys must hold at least one key or the result is not
    // valid JSON. The closing brace is the last character, which the column check in
    // ReadingFailures relies on.
    return std::string(R"({"label": "L", "source": "s", )") + std::string(kind_keys) + "}";
}

// The written form of an entry() service up to its kind keys. It ends in a comma, so a test
// appends the kind keys and the closing brace. It holds the defaults and has no description or
// variants, so it fits only entries that leave those keys alone; a changed default in a nested
// record must be changed here too.
constexpr std::string_view kServiceHead =
    R"({"name":"","label":"L","source":"s","resources":{},"health_check":{"method":"http","endpoint":"/health","delay":"0s","interval":"10s","timeout":"3s","retries":3},"restart":{"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"},"shutdown_timeout":"5s",)";

// The kind has no object of its own in JSON: its `type` and settings sit beside the service's keys
// and are written after them.
TEST(ServiceKindJson, DefaultsAndWrittenForms) {
    auto s = read_ok<Service>(entry(R"("type": "static", "port": 8080)"));
    // as_static() gives a null pointer for another kind, so this check must be fatal before the
    // pointer is dereferenced.
    ASSERT_NE(s.config.as_static(), nullptr);
    EXPECT_EQ(*s.config.as_static(), (ServiceConfig::Static{8080, "/", "index.html", false, {}}));
    EXPECT_EQ(
        decode::to_json(s),
        std::string(kServiceHead) +
            R"("type":"static","port":8080,"root_path":"/","index_file":"index.html","spa_mode":false,"runtime_config":{}})");

    auto b = read_ok<Service>(entry(R"("type": "binary")"));
    ASSERT_NE(b.config.as_binary(), nullptr);
    EXPECT_EQ(*b.config.as_binary(), ServiceConfig::Binary{});
    EXPECT_EQ(decode::to_json(b),
              std::string(kServiceHead) + R"("type":"binary","env":{},"args":[]})");

    struct Kind {
        std::string keys, written;
    };
    // Index 0 is `binary` and 1 is `static`, and `type` may follow the keys it governs. A null
    // port or binary is absent for the binary kind. Maps are written in key order, so env given as
    // B, A comes out as A, B. A key repeated inside a map is not an error: the last value wins,
    // leaving runtime_config with "a":"2".
    const Kind kinds[] = {
        {R"("type": 1, "port": 0)",
         R"("type":"static","port":0,"root_path":"/","index_file":"index.html","spa_mode":false,"runtime_config":{}})"},
        {R"("port": null, "binary": null, "type": "binary")",
         R"("type":"binary","env":{},"args":[]})"},
        {R"("type": "binary", "port": 80, "binary": "bin/x", "env": {"B": "2", "A": "1"}, "args": ["-v", "x"])",
         R"("type":"binary","port":80,"binary":"bin/x","env":{"A":"1","B":"2"},"args":["-v","x"]})"},
        // Keys of the other kind are dropped.
        {R"("type": "binary", "root_path": "/x", "spa_mode": true)",
         R"("type":"binary","env":{},"args":[]})"},
        {R"("type": "static", "port": 1, "env": {"A": "1"}, "args": ["x"], "runtime_config": {"a": "1", "a": "2"})",
         R"("type":"static","port":1,"root_path":"/","index_file":"index.html","spa_mode":false,"runtime_config":{"a":"2"}})"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.keys);
        EXPECT_EQ(round_trip<Service>(entry(k.keys)), std::string(kServiceHead) + k.written);
    }
}

TEST(ServiceKindJson, ReadingFailures) {
    // Errors of the kind configuration are located where the service object ends.
    struct Kind {
        // The message is held without its position, which the loop adds from the length of the
        // text.
        std::string keys, message;
    };
    // Port is required for `static`, so null fails here although the binary kind accepts it. An
    // index of 2 is a well-formed index out of range and gives an invalid value; -1 cannot be an
    // index at all and gives an invalid type. A repeated field such as `port` is an error, unlike
    // a repeated key within env or runtime_config.
    const Kind kinds[] = {
        {R"("port": 8080)", "missing field `type`"},
        {R"("type": "static")", "missing field `port`"},
        {R"("type": "Static", "port": 1)",
         "unknown variant `Static`, expected `binary` or `static`"},
        {R"("type": 2)", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {R"("type": -1)", "invalid type: integer `-1`, expected variant identifier"},
        {R"("type": true)", "invalid type: boolean `true`, expected variant identifier"},
        {R"("type": "binary", "type": "binary")", "duplicate field `type`"},
        {R"("type": "static", "port": null)", "invalid type: null, expected u16"},
        {R"("type": "static", "port": 1, "root_path": null)",
         "invalid type: null, expected a string"},
        {R"("type": "static", "port": 70000)", "invalid value: integer `70000`, expected u16"},
        {R"("type": "static", "port": "8080")", "invalid type: string \"8080\", expected u16"},
        {R"("type": "static", "port": 1, "spa_mode": "yes")",
         "invalid type: string \"yes\", expected a boolean"},
        {R"("type": "binary", "env": {"A": 1})", "invalid type: integer `1`, expected a string"},
        {R"("type": "binary", "env": null)", "invalid type: null, expected a map"},
        {R"("type": "binary", "args": "x")", "invalid type: string \"x\", expected a sequence"},
        {R"("type": "binary", "args": ["x", 8080])",
         "invalid type: integer `8080`, expected a string"},
        {R"("type": "static", "port": 1, "port": 2)", "duplicate field `port`"},
    };
    for (const auto& k : kinds) {
        auto text = entry(k.keys);
        SCOPED_TRACE(text);
        // The text is a single line ending in the closing brace, so its length is the one-based
        // column of that brace. For `"type": 2` the fixed part takes 30 characters, the key and
        // value 9 and the brace 1, giving column 40.
        EXPECT_EQ(read_error<Service>(text),
                  k.message + " at line 1 column " + std::to_string(text.size()));
    }
}

// A variant's kind is optional, and a kind that cannot be read leaves `config` empty instead of
// failing the variant. The variant's own fields are still read strictly.
TEST(ServiceVariantJson, OptionalKindAndOverlays) {
    auto v = read_ok<ServiceVariant>(R"({"type": "static", "source": "x"})");
    EXPECT_EQ(v.source, "x");
    EXPECT_EQ(v.config, std::nullopt) << "a static kind without port gives no kind";
    // These cover a missing type, an unknown type, a wrong value type and a repeated kind field.
    // The last two would be reading errors in a full service.
    for (std::string text : {R"({"port": 8080, "restart": {}})", R"({"type": "script"})",
                             R"({"type": "binary", "env": {"A": 1}})",
                             R"({"type": "binary", "args": [], "args": []})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_ok<ServiceVariant>(text).config, std::nullopt);
    }
    // The rest of the variant survives when no kind is found. An empty restart object counts as
    // present and holds the defaults, so it differs from a missing or null one.
    EXPECT_EQ(read_ok<ServiceVariant>(R"({"port": 8080, "restart": {}})").restart, RestartConfig{});

    // Service keys that a variant does not have, such as label, shutdown_timeout and nested
    // variants, are skipped and do not disturb the kind.
    v = read_ok<ServiceVariant>(
        R"({"type": "binary", "binary": "b", "label": "x", "shutdown_timeout": "1s", "variants": {}})");
    ASSERT_TRUE(v.config.has_value());
    EXPECT_EQ(*v.config->as_binary(), (ServiceConfig::Binary{std::nullopt, "b", {}, {}}));

    // An absent overlay is omitted, but one that is present is written with its defaults filled
    // in: `"restart": []` becomes the full restart record. Output order does not follow input
    // order.
    expect_written<ServiceVariant>({
        {"{}", "{}"},
        {R"({"source": null, "resources": null, "health_check": null, "restart": null})", "{}"},
        {R"({"restart": [], "source": "s", "health_check": {"method": "tcp"}, "resources": {"cpu": 1}, "type": "binary"})",
         R"({"source":"s","resources":{"cpu":1.0},"health_check":{"method":"tcp","delay":"0s","interval":"10s","timeout":"3s","retries":3},"restart":{"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"},"type":"binary","env":{},"args":[]})"},
    });
    // Duplicates are detected by the key having been seen, not by a value being set, so a second
    // `source` fails even after null. The error is located at the second key, column 18 in that
    // case.
    expect_errors<ServiceVariant>({
        {"null", "invalid type: null, expected struct ServiceVariant at line 1 column 1"},
        {R"({"source": "a", "source": "b"})", "duplicate field `source` at line 1 column 17"},
        {R"({"source": null, "source": "b"})", "duplicate field `source` at line 1 column 18"},
        {R"({"restart": {"mode": "sometimes"}})",
         "unknown variant `sometimes`, expected one of `never`, `limited`, `always` at line 1 "
         "column 22"},
    });
}

// Only label, source and type are given here; the other fields take defaults. The name stays empty
// and is not taken from the label.
TEST(ServiceJson, RecordDefaultsAndKeys) {
    auto s = read_ok<Service>(entry(R"("type": "binary")"));
    EXPECT_EQ(s.name, "");
    EXPECT_EQ(s.description, std::nullopt);
    EXPECT_EQ(s.resources, ResourceConfig{});
    EXPECT_EQ(s.health_check, HealthCheckConfig{});
    EXPECT_EQ(s.restart, RestartConfig{});
    EXPECT_EQ(s.shutdown_timeout, "5s");
    EXPECT_EQ(s.variants, std::nullopt);

    const std::string tail = R"("type":"binary","env":{},"args":[]})";
    struct Written {
        std::string input, expected;
    };
    // Each row fixes only the start of the output, up to the source. An empty description is
    // written, while a null one is omitted.
    const Written cases[] = {
        {R"({"label": "", "source": "", "type": "binary", "description": null})",
         R"({"name":"","label":"","source":"",)"},
        {R"({"label": "L", "source": "s", "type": "binary", "description": "", "name": "api"})",
         R"({"name":"api","label":"L","description":"","source":"s",)"},
        {R"({"label": "L", "source": "s", "type": "binary", "variants": null, "extra": {"a": [1]}})",
         R"({"name":"","label":"L","source":"s",)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto written = round_trip<Service>(c.input);
        EXPECT_EQ(written.substr(0, c.expected.size()), c.expected);
        // The output must be at least as long as `tail`; with a shorter one the unsigned
        // subtraction would wrap and substr would throw.
        EXPECT_EQ(written.substr(written.size() - tail.size()), tail);
        EXPECT_EQ(written.find("variants"), std::string::npos);
    }
    // Variant names are map keys, so a repeated one replaces the earlier entry, while a repeated
    // field of the service itself is an error.
    auto v = read_ok<Service>(
        R"({"label": "L", "source": "s", "type": "binary", "variants": {"linux": {"source": "a"}, "linux": {"source": "b"}}})");
    ASSERT_TRUE(v.variants.has_value());
    EXPECT_EQ(v.variants->size(), 1u);
    EXPECT_EQ(v.variants->at("linux").source, "b");
    // An empty variants map is kept and written just before the kind keys, so it remains distinct
    // from a null or missing one, which is not written.
    EXPECT_NE(round_trip<Service>(entry(R"("type": "binary", "variants": {})"))
                  .find(R"("variants":{},"type")"),
              std::string::npos);
}

// Missing fields are found once the object is complete and located at its closing brace, label
// being reported before source and source before type. Fields with defaults such as name,
// resources and restart may be left out but not null; only description and variants take null
// here. Errors in values point at the start of the value, also inside nested records: the null
// variant is at column 24.
TEST(ServiceJson, ReadingFailures) {
    expect_errors<Service>({
        {R"({"name": "x"})", "missing field `label` at line 1 column 13"},
        {R"({"label": "L", "type": "binary"})", "missing field `source` at line 1 column 32"},
        {R"({"label": "L", "source": "s"})", "missing field `type` at line 1 column 29"},
        {R"({"label": "L", "label": "M"})", "duplicate field `label` at line 1 column 16"},
        {R"({"description": null, "description": "d"})",
         "duplicate field `description` at line 1 column 23"},
        {R"({"variants": null, "variants": {}})", "duplicate field `variants` at line 1 column 20"},
        {R"({"name": null})", "invalid type: null, expected a string at line 1 column 10"},
        {R"({"label": null})", "invalid type: null, expected a string at line 1 column 11"},
        {R"({"shutdown_timeout": null})",
         "invalid type: null, expected a string at line 1 column 22"},
        {R"({"label": 5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
        {R"({"resources": null})",
         "invalid type: null, expected struct ResourceConfig at line 1 column 15"},
        {R"({"health_check": null})",
         "invalid type: null, expected struct HealthCheckConfig at line 1 column 18"},
        {R"({"restart": null})",
         "invalid type: null, expected struct RestartConfig at line 1 column 13"},
        {R"({"variants": {"linux": null}})",
         "invalid type: null, expected struct ServiceVariant at line 1 column 24"},
        {"5", "invalid type: integer `5`, expected struct Service at line 1 column 1"},
        {"[]", "invalid type: sequence, expected struct Service at line 1 column 1"},
        {"null", "invalid type: null, expected struct Service at line 1 column 1"},
    });
}

// The copy is changed inside the variants map and inside the kind's env map, two separately nested
// parts. If clone() shared either with the original, the matching check on `s` would see the
// change.
TEST(ServiceJson, CopiesAreDeep) {
    auto s = read_ok<Service>(
        R"({"label": "L", "source": "s", "type": "binary", "binary": "b", "env": {"A": "1"}, "variants": {"linux": {"source": "x"}}})");
    Service copy = s.clone();
    EXPECT_EQ(copy, s);
    copy.variants->at("linux").source = "y";
    copy.config.as_binary()->env["A"] = "2";
    EXPECT_EQ(s.variants->at("linux").source, "x");
    EXPECT_EQ(s.config.as_binary()->env.at("A"), "1");
}

// A null source or applied_at is omitted, but an empty source is kept. Times are converted to UTC,
// so 12:00 at +02:00 is written as 10:00Z, and the fraction .25 is padded to .250. The array form
// lists version, services, source and applied_at, with null for an absent value.
TEST(ManifestJson, WrittenForms) {
    expect_written<Manifest>({
        {R"({"version":"1","services":{}})", R"({"version":"1","services":{}})"},
        {R"({"version": "1", "services": {}, "unknown": [{"deep": true}], "source": null})",
         R"({"version":"1","services":{}})"},
        {R"({"version": "1", "services": {}, "source": ""})",
         R"({"version":"1","services":{},"source":""})"},
        {R"({"version": "1", "services": {}, "applied_at": "2024-05-01T12:00:00+02:00"})",
         R"({"version":"1","services":{},"applied_at":"2024-05-01T10:00:00Z"})"},
        {R"({"version": "1", "services": {}, "applied_at": "2024-05-01T10:00:00.25Z"})",
         R"({"version":"1","services":{},"applied_at":"2024-05-01T10:00:00.250Z"})"},
        {R"(["1", {}, null, null])", R"({"version":"1","services":{}})"},
        {R"(["1", {}, "file.yaml", "2024-05-01T10:00:00Z"])",
         R"({"version":"1","services":{},"source":"file.yaml","applied_at":"2024-05-01T10:00:00Z"})"},
    });
    // A repeated service name follows the map rule: the second entry replaces the first as a
    // whole, leaving one service with label B.
    auto m = read_ok<Manifest>(
        R"({"version": "1", "services": {"web": {"label": "A", "source": "a", "type": "binary"}, "web": {"label": "B", "source": "b", "type": "binary"}}})");
    ASSERT_EQ(m.services.size(), 1u);
    EXPECT_EQ(m.services.at("web").label, "B");
}

// Array length errors are placed differently by direction: too short is reported at the closing
// bracket, column 9, and too long at the first surplus element, column 23. An applied_at of the
// wrong type and a string that is no valid time give different messages. Anything but whitespace
// after the closing brace is an error as well.
TEST(ManifestJson, ReadingFailures) {
    expect_errors<Manifest>({
        {"{}", "missing field `version` at line 1 column 2"},
        {R"({"version": "1"})", "missing field `services` at line 1 column 16"},
        {R"({"version": "1", "version": "2", "services": {}})",
         "duplicate field `version` at line 1 column 18"},
        {R"({"version": 1.0, "services": {}})",
         "invalid type: floating point `1.0`, expected a string at line 1 column 13"},
        {R"({"version": "1", "services": null})",
         "invalid type: null, expected a map at line 1 column 30"},
        {R"({"version": "1", "services": {}, "source": 5})",
         "invalid type: integer `5`, expected a string at line 1 column 44"},
        {R"({"version": "1", "services": {}, "applied_at": "yesterday"})",
         "input is not an RFC 3339 date and time at line 1 column 48"},
        {R"({"version": "1", "services": {}, "applied_at": 5})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 "
         "column 48"},
        {R"(["1", {}])",
         "invalid length 2, expected struct Manifest with 4 elements at line 1 column 9"},
        {R"(["1", {}, null, null, null])",
         "invalid length 5, expected struct Manifest with 4 elements at line 1 column 23"},
        {R"("1")", "invalid type: string \"1\", expected struct Manifest at line 1 column 1"},
        {R"({"version": "1", "services": {"web": {"label": "L"}}})",
         "missing field `source` at line 1 column 51"},
        {R"({"version": "1", "services": {}} x)", "trailing characters at line 1 column 34"},
    });
    // Nesting deeper than the reader's limit, even inside an ignored key.
    std::string deep = R"({"version": "1", "services": {}, "x": )" + std::string(200, '[') +
                       std::string(200, ']') + "}";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the reported position stays open. The 200 nested brackets are balanced, so depth is what
    // makes the read fail.
    EXPECT_EQ(read_error<Manifest>(deep).rfind("recursion limit exceeded", 0), 0u)
        << read_error<Manifest>(deep);
}

// Besides the message, an API body error carries the path to the bad value, its category, and the
// message without line and column. Array indices in the path start at 0, so args[1] is the second
// argument. The path reaches into the kind settings although they sit directly in the service
// object.
TEST(ManifestJson, ApiBodyReportsPathAndCategory) {
    auto r = Manifest::from_api_body(
        R"({"version": "1", "services": {"web": {"label": "L", "source": "s", "type": "binary", "args": ["a", 2]}}})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().path, "services.web.args[1]");
    EXPECT_EQ(r.error().category, decode::Category::Data);
    EXPECT_EQ(r.error().bare, "invalid type: integer `2`, expected a string");

    // The body is cut off inside the services map. The check requires only that this is not
    // classed as a data error, which is the category for well-formed JSON with an unsuitable
    // value.
    auto syntax = Manifest::from_api_body(R"({"version": "1", "services": {)");
    ASSERT_FALSE(syntax.has_value());
    EXPECT_NE(syntax.error().category, decode::Category::Data);

    // A posted manifest is read, not validated: an empty version and a bad delay are kept.
    auto loose = Manifest::from_api_body(
        R"({"version": "", "services": {"web": {"label": "L", "source": "", "type": "static", "port": 0, "restart": {"delay": "soon"}}}})");
    ASSERT_TRUE(loose.has_value()) << loose.error().message;
    EXPECT_EQ(loose->services.at("web").restart.delay, "soon");
    // The map key "web" is not copied into the service's name; reading leaves it empty.
    EXPECT_EQ(loose->services.at("web").name, "");
}

// The input gathers values that are easy to lose in storage: a fraction finer than a millisecond,
// a cpu of 0.1 with no exact binary form, variants with and without a kind, and both service
// kinds.
TEST(ManifestJson, StoredBytesReadBackEqual) {
    auto m = read_ok<Manifest>(
        R"({"version": "3", "source": "https://example.invalid/m.json", "applied_at": "2024-05-01T10:00:00.000001500Z",
            "services": {"web": {"label": "Web", "source": "s", "type": "static", "port": 80, "resources": {"cpu": 0.1},
                                 "variants": {"linux-amd64": {"type": "binary", "binary": "b"}, "linux": {}}},
                         "job": {"label": "Job", "source": "j", "type": "binary", "binary": "bin/job",
                                 "health_check": {"method": "exec", "command": ["true"]}}}})");
    std::string bytes = m.serialize();
    // The span only views `bytes`, so the string must stay alive and unchanged during the call.
    auto back = Manifest::from_stored_bytes(std::as_bytes(std::span(bytes.data(), bytes.size())));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, m);
    // Equal records show that reading loses nothing; equal bytes also show that writing the record
    // again gives the same text.
    EXPECT_EQ(back->serialize(), bytes);
}

// Here the copy is made by plain copy construction rather than clone(). Adding an argument two
// levels down, within a service of the map, must leave the original with its single argument.
TEST(ManifestJson, CopiesAreDeep) {
    auto m = read_ok<Manifest>(
        R"({"version": "1", "services": {"web": {"label": "L", "source": "s", "type": "binary", "args": ["a"]}}})");
    Manifest copy = m;
    copy.services.at("web").config.as_binary()->args.push_back("b");
    EXPECT_EQ(m.services.at("web").config.as_binary()->args.size(), 1u);
}

}  // namespace
}  // namespace kelvane::manifest
