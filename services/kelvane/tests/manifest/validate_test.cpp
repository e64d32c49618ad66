// Semantic checks of services and manifests, on records built in code.
#include <gtest/gtest.h>

#include "base/duration.hpp"
#include "manifest/manifest.hpp"
#include "manifest/restart_config.hpp"
#include "manifest/service.hpp"

namespace kelvane::manifest {
namespace {

// A service that passes validation, so each test can damage just the field it is about. The port
// is left unset, which is valid for this type.
Service binary_service(std::string name) {
    Service s;
    s.name = std::move(name);
    s.label = "Web";
    s.source = "https://example.invalid/web.tar.gz";
    ServiceConfig::Binary bin;
    bin.binary = "bin/web";
    s.config.kind = bin;
    return s;
}

// Builds on the binary service and replaces its kind, which drops the binary settings and keeps
// name, label and source. The port is not checked here: tests pass 0 to get a faulty service.
Service static_service(std::string name, std::uint16_t port) {
    Service s = binary_service(std::move(name));
    ServiceConfig::Static st;
    st.port = port;
    s.config.kind = st;
    return s;
}

// Fetches the duration parser's own words for a bad text, so the expected messages fix what
// validation puts around them and do not break when the parser is reworded. A text that does parse
// is recorded as a failure.
std::string parser_message(std::string_view text) {
    auto d = base::parse_duration(text);
    EXPECT_FALSE(d.has_value()) << text;
    return d ? std::string() : std::string(d.error());
}

TEST(RestartConfigValidate, DefaultsAndUnrelatedDelaysPass) {
    EXPECT_TRUE(RestartConfig{}.validate().has_value());
    RestartConfig rc;
    // The two delays are not compared with each other: a delay of one hour with a maximum of one
    // second passes, and so do zero attempts.
    rc.delay = "1h";
    rc.max_delay = "1s";
    rc.attempts = 0;
    EXPECT_TRUE(rc.validate().has_value());
}

TEST(RestartConfigValidate, FirstBadDelayIsAConfigError) {
    struct Case {
        std::string delay, max_delay, expected;
    };
    // The delay is checked before max_delay, so with "soon" and "later" both bad only "soon" is
    // named. The empty text is rejected as well; it is not taken as a request for the default.
    const Case cases[] = {
        {"soon", "5m",
         "Configuration error: Invalid restart delay configuration 'soon': " +
             parser_message("soon")},
        {"soon", "later",
         "Configuration error: Invalid restart delay configuration 'soon': " +
             parser_message("soon")},
        {"15s", "later",
         "Configuration error: Invalid restart max_delay configuration 'later': " +
             parser_message("later")},
        {"", "5m",
         "Configuration error: Invalid restart delay configuration '': " + parser_message("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay + " / " + c.max_delay);
        RestartConfig rc;
        rc.delay = c.delay;
        rc.max_delay = c.max_delay;
        auto r = rc.validate();
        // This has to be an ASSERT because the next lines read the error, which exists only on
        // failure. It ends the whole test, so the trace tells which pair was accepted.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), KelvaneError::Kind::Config);
        EXPECT_EQ(r.error().message(), c.expected);
    }
}

TEST(ServiceValidate, Failures) {
    struct Case {
        std::string what;
        Service service;
        std::string expected;
    };
    // Three faults at once: no source, port 0 and an unreadable delay. The message names the
    // source alone, which shows that it is checked before the others and that checking stops at
    // the first fault.
    auto empty_source = static_service("web", 0);
    empty_source.source.clear();
    empty_source.restart.delay = "soon";
    auto no_binary = binary_service("web");
    // Neither a binary nor variants remain. Setting either one is enough, as variants_only below
    // shows.
    no_binary.config.as_binary()->binary.reset();
    auto binary_port0 = binary_service("web");
    binary_port0.config.as_binary()->port = 0;
    auto bad_restart = binary_service("web");
    bad_restart.restart.delay = "soon";
    auto named_api = binary_service("api");
    named_api.source.clear();

    const Case cases[] = {
        {"empty source wins over other faults", empty_source,
         "Manifest error: Service 'web' must have a 'source' field"},
        {"static port 0", static_service("web", 0),
         "Manifest error: Service 'web' has invalid port: 0 (port 0 is not allowed)"},
        {"binary without binary or variants", no_binary,
         "Manifest error: Service 'web' of type 'binary' must have 'binary' field or variants"},
        {"binary port 0", binary_port0,
         "Manifest error: Service 'web' has invalid port: 0 (port 0 is not allowed)"},
        {"restart delay", bad_restart,
         "Manifest error: Service 'web': Configuration error: Invalid restart delay "
         "configuration 'soon': " +
             parser_message("soon")},
        {"messages use the name field", named_api,
         "Manifest error: Service 'api' must have a 'source' field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = c.service.validate();
        ASSERT_FALSE(r.has_value());
        // The kind is Manifest even for the bad restart delay, which RestartConfig reports as
        // Config. The service wraps that error, so its full text, prefix included, follows the
        // service name.
        EXPECT_EQ(r.error().kind(), KelvaneError::Kind::Manifest);
        EXPECT_EQ(r.error().message(), c.expected);
    }
}

TEST(ServiceValidate, Passes) {
    auto variants_only = binary_service("web");
    variants_only.config.as_binary()->binary.reset();
    // An empty map is enough: what counts is that variants are present, not that one of them would
    // fit.
    variants_only.variants = VariantMap{};
    auto no_port = binary_service("web");
    // Everything changed on this service is left unchecked by validate: an empty label, an
    // unreadable shutdown timeout and health check delay, and an empty root path. Only the restart
    // delays go through the duration parser here.
    auto lax = static_service("site", 8080);
    lax.label.clear();
    lax.shutdown_timeout = "whenever";
    lax.health_check.delay = "soon";
    lax.config.as_static()->root_path = "";
    for (const auto* s : {&variants_only, &no_port, &lax}) {
        SCOPED_TRACE(s->name);
        auto r = s->validate();
        EXPECT_TRUE(r.has_value()) << r.error().message();
    }
}

TEST(ManifestValidate, VersionAndServices) {
    Manifest m;
    m.version = "1";
    EXPECT_TRUE(m.validate().has_value()) << "no services is valid";

    // The manifest passes on the service's error as it is, without a second "Manifest error"
    // prefix.
    m.services.emplace("web", static_service("web", 0));
    auto r = m.validate();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Manifest error: Service 'web' has invalid port: 0 (port 0 is not allowed)");

    // The faulty service is still in the map, so getting the version message shows that the
    // version is checked before the services.
    m.version.clear();
    r = m.validate();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), KelvaneError::Kind::Manifest);
    EXPECT_EQ(r.error().message(), "Manifest error: Manifest version cannot be empty");
}

}  // namespace
}  // namespace kelvane::manifest
