// The YAML reading of the manifest records: where it differs from JSON (text fields take any
// scalar, empty values, plain scalars in flattened parts), with whole messages.
#include <gtest/gtest.h>

#include "base/decode/document.hpp"
#include "manifest/manifest.hpp"

namespace kelvane::manifest {
namespace {

// A manifest with one service "web" whose entry lines (indented by four blanks) are `body`.
std::string with_service(std::string_view body) {
    return "version: 1\nservices:\n  web:\n" + std::string(body);
}

// Failure to read is recorded without ending the test: the caller gets a default Service and its
// own expectations go on. `at` throws if the text holds no service "web", so bodies must fit under
// the header of with_service.
Service read_web(std::string_view body) {
    auto r = decode::from_yaml<Manifest>(with_service(body));
    EXPECT_TRUE(r.has_value()) << body << "\n" << (r ? "" : r.error().message);
    if (!r) return {};
    return r->services.at("web");
}

// Text that reads without error gives "<read>", which matches none of the expected messages, so an
// unexpected success shows up as an ordinary mismatch.
std::string yaml_error(std::string_view text) {
    auto r = Manifest::from_yaml(text);
    return r ? std::string("<read>") : r.error().message;
}

constexpr std::string_view kBinary = "    label: L\n    source: s\n    type: binary\n";

TEST(ManifestYaml, TextFieldsTakeAnyScalar) {
    // None of these scalars is quoted. A plain reading would make them null, integers and null
    // again, yet the required text fields keep the characters as written, and the empty `name`
    // becomes the empty string.
    auto s = read_web(
        "    label: ~\n    source: 42\n    type: binary\n    shutdown_timeout: 10\n"
        "    name:\n");
    EXPECT_EQ(s.label, "~");
    EXPECT_EQ(s.source, "42");
    EXPECT_EQ(s.shutdown_timeout, "10");
    EXPECT_EQ(s.name, "");

    // The version keeps its spelling: going through a number could turn 1.0 into 1.
    auto r = decode::from_yaml<Manifest>("version: 1.0\nservices:\nsource: true\n");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->version, "1.0");
    EXPECT_EQ(r->source, "true");
    EXPECT_TRUE(r->services.empty()) << "an empty services value is an empty map";

    // The same `~` gives two results here: max_delay is plain text and keeps the character, while
    // disk is optional and becomes absent.
    s = read_web(std::string(kBinary) +
                 "    health_check: {method: http, endpoint: /h, timeout: 5, retries: 1}\n"
                 "    restart: {delay: 15, max_delay: ~}\n    resources: {memory: 512, disk: ~}\n");
    EXPECT_EQ(s.health_check.timeout, "5");
    EXPECT_EQ(s.restart.delay, "15");
    EXPECT_EQ(s.restart.max_delay, "~");
    EXPECT_EQ(s.resources.memory, "512");
    EXPECT_EQ(s.resources.disk, std::nullopt) << "null is absent in resources";
}

TEST(ManifestYaml, NothingAndNull) {
    // The values carry their own leading blank because they are joined straight to the colon; YAML
    // needs that blank to see a key and a value. The first entry leaves nothing after the colon.
    for (std::string value : {"", " ~", " null", " Null", " NULL"}) {
        SCOPED_TRACE(value);
        auto s = read_web(std::string(kBinary) + "    description:" + value +
                          "\n    variants:" + value + "\n");
        EXPECT_EQ(s.description, std::nullopt);
        EXPECT_EQ(s.variants, std::nullopt);
    }
    // Quoting makes the word text again, so a description can still say "null".
    EXPECT_EQ(read_web(std::string(kBinary) + "    description: \"null\"\n").description, "null");

    // Empty record values: required records read as empty maps, optional ones as absent.
    auto s = read_web(std::string(kBinary) +
                      "    restart:\n    resources:\n    variants:\n"
                      "      linux:\n      linux-amd64:\n        health_check:\n        restart:\n"
                      "        source:\n");
    EXPECT_EQ(s.restart, RestartConfig{});
    EXPECT_EQ(s.resources, ResourceConfig{});
    // The map itself is present because it has keys below it. The entry "linux" has no value at
    // all and "linux-amd64" has three keys without values; both end up equal to a default variant.
    // An explicit `~` for an entry is refused instead, as ReadingFailures shows.
    ASSERT_TRUE(s.variants.has_value());
    EXPECT_EQ(s.variants->at("linux"), ServiceVariant{});
    EXPECT_EQ(s.variants->at("linux-amd64"), ServiceVariant{});

    s = read_web(std::string(kBinary) + "    restart:\n      delay:\n");
    EXPECT_EQ(s.restart.delay, "") << "an empty delay is the empty text (and fails validation)";
}

TEST(ManifestYaml, KindKeysKeepTheirResolvedTypes) {
    // The keys that belong to the service type do not take any scalar as text: env and args need
    // the quotes to stay strings, and port needs a bare number. The opposite spellings are among
    // the failures below.
    auto s = read_web(
        "    label: L\n    source: s\n    type: binary\n    env: {A: \"8080\"}\n"
        "    args: [\"8080\", x]\n    port: 8080\n");
    EXPECT_EQ(s.config.as_binary()->env.at("A"), "8080");
    EXPECT_EQ(s.config.as_binary()->args, (std::vector<std::string>{"8080", "x"}));
    EXPECT_EQ(s.config.as_binary()->port, 8080);
    // The type may also be given as a number: 1 selects Static, the second of the two names listed
    // in the unknown variant message.
    EXPECT_EQ(read_web("    label: L\n    source: s\n    type: 1\n    port: 80\n").config.type(),
              ServiceType::Static);
    // A YAML tag without a value after it names the mode just as the plain word does.
    EXPECT_EQ(read_web(std::string(kBinary) + "    restart: {mode: !always }\n").restart.mode,
              RestartMode::Always);
}

TEST(ManifestYaml, ReadingFailures) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {with_service(std::string(kBinary) + "    health_check:\n"),
         "services.web.health_check: missing field `method` at line 7 column 18"},
        {with_service(""), "services.web: missing field `label` at line 3 column 7"},
        {with_service(std::string(kBinary) + "    env:\n      A: 8080\n"),
         "services.web.env.A: invalid type: integer `8080`, expected a string at line 4 column 5"},
        {with_service(std::string(kBinary) + "    args: [8080]\n"),
         "services.web.args[0]: invalid type: integer `8080`, expected a string at line 4 column "
         "5"},
        {with_service("    label: L\n    source: s\n    type: static\n    port: \"80\"\n"),
         "services.web.port: invalid type: string \"80\", expected u16 at line 4 column 5"},
        {with_service("    label: L\n    source: s\n    type: Static\n"),
         "services.web: unknown variant `Static`, expected `binary` or `static` at line 4 column "
         "5"},
        {with_service(std::string(kBinary) + "    variants:\n      linux: ~\n"),
         "services.web.variants.linux: invalid type: unit value, expected struct ServiceVariant at "
         "line 8 column 14"},
        {with_service(std::string(kBinary) + "    restart: {mode: Always}\n"),
         "services.web.restart.mode: unknown variant `Always`, expected one of `never`, `limited`, "
         "`always` at line 7 column 21"},
        {with_service(std::string(kBinary) + "    label: M\n"),
         "services.web: duplicate field `label` at line 7 column 5"},
        {with_service("    - a\n"),
         "services.web: invalid type: sequence, expected struct Service at line 4 column 5"},
        {"version: 1\n? [a]\n: 1\nservices: {}\n",
         "invalid type: sequence, expected field identifier at line 2 column 3"},
        {"- a\n", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
        {"services: {}\napplied_at: 5\n",
         "applied_at: invalid type: integer `5`, expected an RFC 3339 formatted date and time "
         "string at line 2 column 13"},
        {"version: [1\n", "version: invalid type: sequence, expected a string at line 1 column 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The whole message is compared, so path, wording and position are all pinned. Faults at
        // the top level carry no path prefix.
        EXPECT_EQ(yaml_error(c.text), c.expected);
    }
}

}  // namespace
}  // namespace kelvane::manifest
