// The example manifest of `make run`, filled in as the run writes it: it passes the checks of a
// manifest file, and after resolution and rendering its services are the ones the run announces
// (the site on 7334, the greeter on 7335 with that port as its argument and an http probe of
// /health).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/manifest.hpp"
#include "support/file_text.hpp"

namespace kelvane::manifest {
namespace {

// What scripts/run-example does to the file: every @ARCHIVES@ becomes where the archives are.
std::string as_written_by_the_run(std::string text, const std::string& archives) {
    const std::string placeholder = "@ARCHIVES@";
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + archives.size())) {
        text.replace(at, placeholder.size(), archives);
    }
    return text;
}

TEST(ExampleManifest, AsTheRunWritesItValidatesAndRendersToTheAnnouncedServices) {
    const std::string text = test::read_text(KELVANE_EXAMPLE_SRC_DIR "/manifest.yaml");
    ASSERT_FALSE(text.empty());
    auto m = Manifest::from_string(as_written_by_the_run(text, "http://127.0.0.1:7336/0123abcd"));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    ASSERT_EQ(m->services.size(), 2u);
    EXPECT_EQ(m->services.at("greeter").source, "http://127.0.0.1:7336/0123abcd/greeter.tar.gz");
    EXPECT_EQ(m->services.at("site").source, "http://127.0.0.1:7336/0123abcd/site.tar.gz");

    ASSERT_TRUE(m->resolve({"linux", "amd64"}).has_value());
    ASSERT_TRUE(m->render_with({"linux", "amd64", "192.0.2.1", "/home/u", "secret"},
                               {"0.1.0", "/data", "/cache"})
                    .has_value());

    const Service& greeter = m->services.at("greeter");
    const auto* bin = greeter.config.as_binary();
    ASSERT_NE(bin, nullptr);
    EXPECT_EQ(bin->binary, "bin/greeter");
    EXPECT_EQ(bin->port, 7335);
    EXPECT_EQ(bin->args, std::vector<std::string>{"7335"});
    EXPECT_EQ(bin->env.at("GREETING"), "Hello from greeter, run by Kelvane 0.1.0 on linux-amd64");
    EXPECT_EQ(greeter.health_check.method.http_url(*bin->port), "http://localhost:7335/health");
    EXPECT_EQ(greeter.restart.mode, RestartMode::Limited);

    const Service& site = m->services.at("site");
    const auto* st = site.config.as_static();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->port, 7334);
    EXPECT_EQ(st->runtime_config.at("greeter_url"), "http://127.0.0.1:7335/");
    EXPECT_EQ(site.health_check.method.tag(), "tcp");
}

// The README's manifest guide shows the example document, from `version:` on, as it is.
TEST(ExampleManifest, TheReadmeShowsItAsItIs) {
    const std::string text = test::read_text(KELVANE_EXAMPLE_SRC_DIR "/manifest.yaml");
    const auto body = text.find("version:");
    ASSERT_NE(body, std::string::npos);
    const std::string readme = test::read_text(KELVANE_SOURCE_DIR "/README.md");
    EXPECT_NE(readme.find("```yaml\n" + text.substr(body) + "```\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::manifest
