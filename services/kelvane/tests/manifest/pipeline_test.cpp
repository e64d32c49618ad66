// The manifest pipeline pieces: platform variant resolution with title-case labels, service
// overrides and their document, template rendering of services, and the service hashes.
#include <gtest/gtest.h>

#include "base/decode/document.hpp"
#include "base/log.hpp"
#include "manifest/manifest.hpp"
#include "manifest/service_overrides.hpp"
#include "manifest/title_case.hpp"
#include "support/limited_child.hpp"

namespace kelvane::manifest {
namespace {

// Takes manifests through the stages between reading and running: resolve picks the platform
// variant, override_with applies user settings, render_with fills in templates, and the hashes are
// computed from single services. The first three change the Manifest in place, so tests that need
// a fresh start read the text again. read goes through Manifest::from_json, which accepts services
// that from_string's validation refuses, such as a binary service without a binary, and this keeps
// the test texts short. On a reading error it records a failure and returns an empty manifest.
// Errors are compared by their full message, including the field or position.
Manifest read(std::string_view json) {
    auto m = Manifest::from_json(json);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
    return m ? std::move(*m) : Manifest{};
}

// Matches the variant key "linux-amd64" first and the key "linux" after it.
const utils::Platform kLinuxAmd64{"linux", "amd64"};

TEST(TitleCase, Labels) {
    // Separators split words, runs of them count as one, and those at the ends vanish. A capital
    // after a small letter starts a word, and in a run of capitals the last one belongs to the
    // next word: "APIServer" splits into API and Server, then becomes "Api Server". Digits form
    // words of their own, so "HTTP2Server" gives three. Upper-casing can lengthen the text, as
    // with "ßa", which becomes "SSa".
    const std::pair<std::string, std::string> cases[] = {
        {"my-service", "My Service"},
        {"web_ui", "Web Ui"},
        {"APIServer", "Api Server"},
        {"node2", "Node 2"},
        {"drovel", "Drovel"},
        {"__a__", "A"},
        {"", ""},
        {"myService", "My Service"},
        {"web 2go", "Web 2 Go"},
        {"HTTP2Server", "Http 2 Server"},
        {"a--b", "A B"},
        {"ÉCOLE_été", "École Été"},
        {"straße", "Straße"},
        {"ßa", "SSa"},
        {"x86-64", "X 86 64"},
        {"e\u0301clair", "E\u0301clair"},  // a combining accent stays with its letter
    };
    for (const auto& [key, label] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(title_case(key), label);
    }
}

// For linux on amd64 two of these keys fit, "linux" and "linux-amd64". "Linux" must not match, as
// keys are case-sensitive, and "darwin-arm64" belongs to another platform. The base service sets
// fields that no variant mentions, so the tests can see them survive.
constexpr std::string_view kVariants = R"({"version": "1", "services": {
    "web": {"label": "", "source": "base", "type": "binary", "binary": "bin/web", "env": {"A": "1"},
            "args": ["-v"], "resources": {"memory": "1G", "disk": "2G"}, "description": "d",
            "shutdown_timeout": "9s",
            "variants": {
              "linux": {"source": "linux", "restart": {"mode": "never"}},
              "linux-amd64": {"source": "linux-amd64", "resources": {"cpu": 2}},
              "Linux": {"source": "capital"},
              "darwin-arm64": {"source": "mac"}}}}})";

TEST(Resolve, VariantPrecedenceAndWholeFieldReplacement) {
    auto m = read(kVariants);
    ASSERT_TRUE(m.resolve(kLinuxAmd64).has_value());
    const auto& web = m.services.at("web");
    EXPECT_EQ(web.name, "web");
    EXPECT_EQ(web.label, "Web");
    EXPECT_EQ(web.source, "linux-amd64");
    // One variant is chosen and the others are ignored; they are not layered from general to
    // specific.
    EXPECT_EQ(web.restart, RestartConfig{}) << "the linux variant's restart is not taken";
    // A field the variant sets replaces the base field as a whole. The base has memory 1G and disk
    // 2G, the variant just cpu 2, and the result has cpu 2 and neither of the others.
    EXPECT_EQ(web.resources, (ResourceConfig{std::nullopt, 2.0f, std::nullopt}));
    EXPECT_EQ(web.variants, std::nullopt);
    // Fields the chosen variant leaves out keep their base values.
    EXPECT_EQ(web.description, "d");
    EXPECT_EQ(web.shutdown_timeout, "9s");
    EXPECT_EQ(web.config.as_binary()->env.at("A"), "1");
    EXPECT_EQ(m.serialize().find("variants"), std::string::npos);

    auto other_arch = read(kVariants);
    // There is no "linux-arm64" key, so the plain "linux" variant applies, this time with its
    // restart mode.
    ASSERT_TRUE(other_arch.resolve({"linux", "arm64"}).has_value());
    EXPECT_EQ(other_arch.services.at("web").source, "linux");
    EXPECT_EQ(other_arch.services.at("web").restart.mode, RestartMode::Never);

    // Without a fitting key the base service stays as it is, but its variants are still removed.
    // "Linux2" shows that a key has to equal the platform name: neither "linux" nor "Linux" fits
    // as a prefix.
    for (utils::Platform p :
         {utils::Platform{"freebsd", "amd64"}, utils::Platform{"Linux2", "x"}}) {
        auto none = read(kVariants);
        ASSERT_TRUE(none.resolve(p).has_value());
        EXPECT_EQ(none.services.at("web").source, "base");
        EXPECT_EQ(none.services.at("web").variants, std::nullopt);
    }
}

TEST(Resolve, KindReplacementNamesAndLabels) {
    auto m = read(R"({"version": "1", "services": {
        "api-server": {"name": "api", "label": "", "source": "s", "type": "binary", "env": {"A": "1"},
                       "args": ["x"], "variants": {"linux": {"type": "static", "port": 80, "spa_mode": true}}},
        "ui": {"label": "Mine", "source": "s", "type": "static", "port": 1, "variants": {}},
        "": {"label": "", "source": "s", "type": "binary", "binary": "b"}}})");
    ASSERT_TRUE(m.resolve(kLinuxAmd64).has_value());
    const auto& api = m.services.at("api-server");
    EXPECT_EQ(api.name, "api");
    // The label comes from the key "api-server", not from the name "api".
    EXPECT_EQ(api.label, "Api Server");
    ASSERT_NE(api.config.as_static(), nullptr);
    // A variant with a type replaces the whole kind-specific config. The env and args of the
    // binary service are gone, and whatever the variant does not set takes the static defaults
    // "/", "index.html" and no runtime config.
    EXPECT_EQ(*api.config.as_static(), (ServiceConfig::Static{80, "/", "index.html", true, {}}));
    EXPECT_EQ(m.services.at("ui").label, "Mine");
    EXPECT_EQ(m.services.at("ui").variants, std::nullopt);
    // An empty key is accepted and yields an empty name and label.
    EXPECT_EQ(m.services.at("").name, "");
    EXPECT_EQ(m.services.at("").label, "");
}

TEST(Resolve, ServiceResolveLeavesItsInputAlone) {
    auto m = read(kVariants);
    const Service& web = m.services.at("web");
    // Unlike Manifest::resolve, this returns a new service; the one in the manifest keeps its base
    // source and its variants.
    auto resolved = web.resolve(kLinuxAmd64);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->source, "linux-amd64");
    EXPECT_EQ(web.source, "base");
    EXPECT_TRUE(web.variants.has_value());
}

// Like read, it records a failure for unreadable text and then hands back a default value so that
// the test can go on.
ServiceOverride override_of(std::string_view json) {
    auto o = decode::from_json_text<ServiceOverride>(json);
    EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().message);
    return o ? *o : ServiceOverride{};
}

TEST(Overrides, MergeAndReplace) {
    const TextMap base_env{{"A", "1"}, {"B", "2"}};
    const std::vector<std::string> base_args{"--a", "--b"};
    struct Case {
        std::string override;
        TextMap env;
        std::vector<std::string> args;
    };
    // Merging is the default: an override's value wins for a shared env key, so B goes from 2 to
    // 3, while args are appended without removing repeats, so "--b" appears twice. Replacing with
    // nothing given empties the field. The two strategies are independent of each other. An
    // unknown key such as envMergeStrategy is ignored, which leaves the default in force. The last
    // row gives the fields by position, and those left off the end take their defaults.
    const Case cases[] = {
        {"{}", base_env, base_args},
        {R"({"env": {"B": "3", "C": "4"}, "args": ["--b"]})",
         {{"A", "1"}, {"B", "3"}, {"C", "4"}},
         {"--a", "--b", "--b"}},
        {R"({"env_merge_strategy": "replace", "args_merge_strategy": "replace"})", {}, {}},
        {R"({"env": {"X": "1"}, "env_merge_strategy": "replace", "args": ["y"]})",
         {{"X", "1"}},
         {"--a", "--b", "y"}},
        {R"({"env": {"X": "1"}, "envMergeStrategy": "replace"})",
         {{"A", "1"}, {"B", "2"}, {"X", "1"}},
         base_args},
        {R"([{"X": "1"}, "replace"])", {{"X", "1"}}, base_args},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.override);
        auto o = override_of(c.override);
        EXPECT_EQ(o.apply_env(base_env), c.env);
        EXPECT_EQ(o.apply_args(base_args), c.args);
    }
}

TEST(Overrides, ApplyToBinaryServicesOnly) {
    auto m = read(R"({"version": "1", "services": {
        "svc": {"label": "S", "source": "s", "type": "binary", "env": {"A": "1"}, "args": ["a"]},
        "site": {"label": "W", "source": "w", "type": "static", "port": 80}}})");
    ASSERT_TRUE(m.resolve(kLinuxAmd64).has_value());
    // "SVC" and "ghost" name no service of the manifest, since names are matched with their case.
    auto doc = decode::from_json_text<ServiceOverrides>(
        R"({"svc": {"env": {"B": "2"}, "args": ["b"]}, "site": {"env": {"X": "1"}}, "SVC": {"args": ["nope"]}, "ghost": {}})");
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    const Service site_before = m.services.at("site");

    // Started after resolve, so the counts below cover the events of override_with alone.
    base::log::ScopedCapture capture;
    ASSERT_TRUE(m.override_with(*doc).has_value());
    const auto& svc = *m.services.at("svc").config.as_binary();
    EXPECT_EQ(svc.env, (TextMap{{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(svc.args, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.services.at("site"), site_before);
    // Just the static service is worth a warning; the two entries without a service are passed
    // over silently.
    EXPECT_EQ(capture->events().size(), 1u);
    EXPECT_TRUE(
        capture->contains(base::log::Level::Warn, "kelvane::manifest::service",
                          "Service overrides do not apply to Static services (service: site)"));

    // Applied again, the static service warns again.
    ASSERT_TRUE(m.override_with(*doc).has_value());
    // The capture is still the same one, so the events of both calls add up: 1 + 1 = 2.
    EXPECT_EQ(capture->events().size(), 2u);
}

TEST(Overrides, DocumentReadingAndWriting) {
    EXPECT_EQ(decode::to_json(ServiceOverrides{}), "{}");
    auto doc =
        decode::from_json_text<ServiceOverrides>(R"({"svc": {}, "a": {"args": ["1"]}, "a": {}})");
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    // Of the two entries for "a" the later one wins, so the args from the first are gone. Entries
    // are written in key order with every default spelled out.
    EXPECT_EQ(
        decode::to_json(*doc),
        R"({"a":{"env":{},"env_merge_strategy":"merge","args":[],"args_merge_strategy":"merge"},)"
        R"("svc":{"env":{},"env_merge_strategy":"merge","args":[],"args_merge_strategy":"merge"}})");
    auto generic = decode::from_json_text<ServiceOverrides>(
        R"({"s": {"env_merge_strategy": {"replace": null}}})");
    ASSERT_TRUE(generic.has_value()) << generic.error().message;
    // A strategy may also be written as an object whose one key is the variant name and whose
    // value is null.
    EXPECT_EQ(generic->at("s").env_merge_strategy, MergeStrategy::Replace);

    // A repeated service key is accepted, as shown above, but a repeated field inside one override
    // is an error. Null does not stand for an absent field. Columns count from 1 and point at the
    // offending token: in {"s": 1} the number is the seventh character. The by-position form takes
    // at most four elements, and the fifth one, the 5 at column 34, is reported.
    const std::pair<std::string, std::string> failures[] = {
        {"[]", "invalid type: sequence, expected struct ServiceOverrides at line 1 column 1"},
        {"null", "invalid type: null, expected struct ServiceOverrides at line 1 column 1"},
        {R"({"s": 1})",
         "invalid type: integer `1`, expected struct ServiceOverride at line 1 column 7"},
        {R"({"s": {"env_merge_strategy": "Merge"}})",
         "unknown variant `Merge`, expected `merge` or `replace` at line 1 column 30"},
        {R"({"s": {"args": [], "args": []}})", "duplicate field `args` at line 1 column 20"},
        {R"({"s": {"env": null}})", "invalid type: null, expected a map at line 1 column 15"},
        {R"({"s": {"env": {"A": 1}}})",
         "invalid type: integer `1`, expected a string at line 1 column 21"},
        {R"({"s": {"args": [1]}})",
         "invalid type: integer `1`, expected a string at line 1 column 17"},
        {R"({"s": [{}, "merge", [], "merge", 5]})",
         "invalid length 5, expected struct ServiceOverride with 4 elements at line 1 column 34"},
    };
    for (const auto& [text, message] : failures) {
        SCOPED_TRACE(text);
        auto r = decode::from_json_text<ServiceOverrides>(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, message);
    }
}

// The "=" in the home directory is one of the characters that {{...}} escapes, which lets the test
// tell it from the raw {{{...}}} form.
HostVars host() { return {"linux", "amd64", "192.168.1.20", "/home/u=me", "s3cret"}; }
OrchestratorVars orchestrator() { return {"0.9.0", "/d", "/c"}; }

TEST(Render, ServicesGetTheirContext) {
    auto m = read(R"({"version": "7", "services": {
        "web": {"label": "W", "source": "https://x.invalid/{{HostPlatform}}-{{HostArch}}/{{ServiceName}}.tgz",
                "type": "binary", "binary": "{{ServiceName}}",
                "env": {"HOME": "{{HostHomeDir}}", "RAW": "{{{HostHomeDir}}}", "NONE": "[{{Nope}}]",
                        "ALL": "{{HostLanIp}} {{HostTransientSecret}} {{OrchestratorVersion}} {{OrchestratorDataDir}} {{OrchestratorCacheDir}} {{ManifestVersion}}"},
                "args": ["--port={{ServicePort}}", "{{ServiceDataDir}}", "{{ServiceCacheDir}}", "plain"]},
        "site": {"label": "S", "source": "{{ServiceDataDir}}", "type": "static", "port": 8080,
                 "runtime_config": {"{{key}}": "{{ServicePort}}"}}}})");
    ASSERT_TRUE(m.resolve(kLinuxAmd64).has_value());
    auto r = m.render_with(host(), orchestrator());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto& web = m.services.at("web");
    EXPECT_EQ(web.source, "https://x.invalid/linux-amd64/web.tgz");
    // Source, env values and args are rendered, but this field keeps its braces, so a template in
    // it reaches later stages as literal text.
    EXPECT_EQ(web.config.as_binary()->binary, "{{ServiceName}}")
        << "the binary path is not rendered";
    const auto& env = web.config.as_binary()->env;
    // Double braces escape for HTML and turn "=" into "&#x3D;"; triple braces insert the value
    // unchanged. Paths and secrets with such characters therefore need the triple form.
    EXPECT_EQ(env.at("HOME"), "/home/u&#x3D;me");
    EXPECT_EQ(env.at("RAW"), "/home/u=me");
    // An unknown variable renders as empty text and is not an error.
    EXPECT_EQ(env.at("NONE"), "[]");
    EXPECT_EQ(env.at("ALL"), "192.168.1.20 s3cret 0.9.0 /d /c 7");
    // This service has no port, and ServicePort is then 0. The service directories are the
    // orchestrator's data and cache directories followed by "services" and the name: /d becomes
    // /d/services/web.
    EXPECT_EQ(web.config.as_binary()->args, (std::vector<std::string>{"--port=0", "/d/services/web",
                                                                      "/c/services/web", "plain"}));
    const auto& site = m.services.at("site");
    EXPECT_EQ(site.source, "/d/services/site");
    // Values of the runtime config are rendered, its keys are not.
    EXPECT_EQ(site.config.as_static()->runtime_config.at("{{key}}"), "8080");
}

TEST(Render, FailuresNameTheField) {
    struct Case {
        std::string service, message;
    };
    // Messages name list entries by a zero-based index and map entries by their key. An unclosed
    // block or expression is reported where its braces open, at column 1, while a problem with a
    // helper points at the helper's name, at column 3 after the two braces.
    const Case cases[] = {
        {R"({"label": "L", "source": "s", "type": "binary", "args": ["{{#if ServiceName}}x", "ok"]})",
         "Template error: Failed to render args[0]: unclosed block 'if' (no matching '{{/if}}') at "
         "line 1, column 1"},
        {R"({"label": "L", "source": "{{ServiceName", "type": "binary"})",
         "Template error: Failed to render source: unclosed expression (no matching '}}') at line "
         "1, "
         "column 1"},
        {R"({"label": "L", "source": "s", "type": "binary", "env": {"K": "{{shout ServiceName}}"}})",
         "Template error: Failed to render env.K: unknown helper 'shout' at line 1, column 3"},
        {R"({"label": "L", "source": "s", "type": "static", "port": 1, "runtime_config": {"api": "{{eq 1}}"}})",
         "Template error: Failed to render runtime_config.api: helper 'eq' takes 2 arguments, got "
         "1 "
         "at line 1, column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        // Read afresh for each case, because render_with works on the manifest itself.
        auto m = read(R"({"version": "1", "services": {"web": )" + c.service + "}}");
        auto r = m.render_with(host(), orchestrator());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), KelvaneError::Kind::Template);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(Render, OneBudgetForTheWholeManifest) {
    // 200 arguments, each within the limits of one render through loops over the context's 13
    // values nested a few deep: 800 MB of text, or 18 million steps, from 50 KB.
    std::string loops, ends;
    for (int i = 0; i < 4; ++i) {
        loops += "{{#each @root}}";
        ends += "{{/each}}";
    }
    std::string zeros;
    for (int i = 0; i < 20; ++i) zeros += "{{0}}";
    struct Case {
        std::string arg, message;
    };
    // First case: four loops over 13 values run the body 13^4 = 28,561 times, which at 140 bytes
    // makes 3,998,540 bytes per argument. Four arguments come to 15,994,160, under the limit, and
    // the fifth, args[4], crosses it. Second case: three loops of 20 expressions cost about 90,000
    // steps per argument, so 44 arguments take some 3.96 million and the 45th, args[44], exceeds
    // the budget.
    const Case cases[] = {
        {loops + std::string(140, 'x') + ends,
         "Template error: Failed to render args[4]: rendered text of the manifest exceeds "
         "16824417 bytes"},
        {"{{#each @root}}{{#each @root}}{{#each @root}}" + zeros + "{{/each}}{{/each}}{{/each}}",
         "Template error: Failed to render args[44]: templates of the manifest exceeded their "
         "budget of 4034401 steps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::string args;
        // The argument is passed as a value and not as part of the format string, so fmt leaves
        // its braces alone.
        for (int i = 0; i < 200; ++i) args += fmt::format(R"({}"{}")", i ? ", " : "", c.arg);
        auto m = read(R"({"version": "1", "services": {"web": {"label": "L", "source": "s", )"
                      R"("type": "binary", "args": [)" +
                      args + "]}}}");
        // Memory and processor time close to the manifest's size, far below the unbounded ones.
        EXPECT_EQ(test::run_limited({.headroom = 192 << 20, .cpu_seconds = 10},
                                    [&] {
                                        // Rendering happens inside the callback, so that the
                                        // limits apply to it; the manifest was read outside.
                                        auto r = m.render_with(host(), orchestrator());
                                        return r ? "<rendered>" : r.error().message();
                                    }),
                  c.message);
    }
}

// Builds a service around the given type and its fields. Label and source are the same for every
// call, so differences in the runtime hash come from the fields passed in.
Service hashed(std::string_view kind_json) {
    auto s = decode::from_json_text<Service>(std::string(R"({"label": "L", "source": "abc", )") +
                                             std::string(kind_json) + "}");
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    return s ? *s : Service{};
}

TEST(Hashes, WorkedExamples) {
    auto bin = hashed(R"("type": "binary")");
    // These are the first 16 hex digits of the SHA-256 of "abc", the source that hashed sets.
    EXPECT_EQ(bin.calculate_source_hash(), "ba7816bf8f01cfea");
    // The runtime hash is kept at its full 64 hex digits. The values are fixed on purpose: a
    // change to what is hashed, or to its order, shows up here even if the comparisons in the next
    // test still hold.
    EXPECT_EQ(bin.calculate_runtime_hash(),
              "c5e4abf7d06a7d78897956d63d1ad283ece28d2adac37932df9bbdff29cd983f");
    EXPECT_EQ(hashed(R"("type": "binary", "env": {"B": "2", "A": "1"}, "args": ["x", "y"])")
                  .calculate_runtime_hash(),
              "55312d6b0ac685cf2e1c8d321c71e0cbe64edec7072362aa28d73e4ed8b5fec6");
    EXPECT_EQ(hashed(R"("type": "static", "port": 80)").calculate_runtime_hash(),
              "0c1b00506c0d48e9ff95832fa6630e0f10d1ec8e27b2ed8b2201b4aa05706b7d");
}

TEST(Hashes, WhatTheRuntimeHashCovers) {
    auto base = hashed(R"("type": "binary", "env": {"A": "1", "B": "2"}, "args": ["x", "y"])");
    auto settings = hashed(R"("type": "binary", "env": {"B": "2", "A": "1"}, "args": ["x", "y"],
        "name": "n", "description": "d", "shutdown_timeout": "1m", "resources": {"cpu": 1},
        "health_check": {"method": "tcp"}, "restart": {"mode": "never"})");
    // Name, description, shutdown timeout, resources, health check and restart settings do not
    // enter the runtime hash, so changing them leaves it as it was. Neither does the order in
    // which env is written, while the order of args counts, as the next check shows.
    EXPECT_EQ(base.calculate_runtime_hash(), settings.calculate_runtime_hash());
    EXPECT_NE(base.calculate_runtime_hash(),
              hashed(R"("type": "binary", "env": {"A": "1", "B": "2"}, "args": ["y", "x"])")
                  .calculate_runtime_hash());
    // No separators between the pieces.
    EXPECT_EQ(hashed(R"("type": "binary", "env": {"AB": "C"})").calculate_runtime_hash(),
              hashed(R"("type": "binary", "env": {"A": "BC"})").calculate_runtime_hash());
    // The port is followed directly by the binary: 80 and "80x" give "8080x", and so do 808 and
    // "0x". Different settings can therefore share a hash, and adding a separator would change the
    // hash of existing services.
    EXPECT_EQ(hashed(R"("type": "binary", "port": 80, "binary": "80x")").calculate_runtime_hash(),
              hashed(R"("type": "binary", "port": 808, "binary": "0x")").calculate_runtime_hash());
    EXPECT_NE(hashed(R"("type": "static", "port": 80, "spa_mode": true)").calculate_runtime_hash(),
              hashed(R"("type": "static", "port": 80)").calculate_runtime_hash());
    // The source hash depends on the source text alone; a static and a binary service with the
    // same source agree.
    EXPECT_EQ(hashed(R"("type": "static", "port": 80)").calculate_source_hash(),
              base.calculate_source_hash());
}

TEST(Hashes, ShutdownTimeout) {
    Service s;
    // Parts are added up, so "1m 30s" is 60 + 30 = 90 seconds. Empty or unreadable text gives 5
    // seconds and no error, which is what becomes of a timeout like "whenever" that manifest
    // validation lets through.
    const std::pair<std::string, base::Duration> cases[] = {
        {"5s", base::Duration::from_secs(5)},
        {"30s", base::Duration::from_secs(30)},
        {"1m 30s", base::Duration::from_secs(90)},
        {"", base::Duration::from_secs(5)},
        {"5 secnds", base::Duration::from_secs(5)}};
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        s.shutdown_timeout = text;
        EXPECT_EQ(s.shutdown_timeout_duration(), expected);
    }
}

}  // namespace
}  // namespace kelvane::manifest
