/*
 * Follows a manifest from set_manifest to the places that keep it, and checks which form arrives
 * where. One input gives two forms: the resolved one keeps its placeholders and goes to the caller
 * and the history, while the effective one has host values filled in and goes to the reconciler.
 * The tests tell them apart by the args and env of a service named web. The last two tests build a
 * ManifestPipeline directly, so that the host look-ups are lambdas that can be made to fail.
 */
#include <gtest/gtest.h>

#include "orchestrator/orchestrator_test_env.hpp"
#include "support/log_capture.hpp"

namespace kelvane::orchestrator::test {
namespace {

using base::log::Level;
using kelvane::test::LogCapture;
using kelvane::test::LogLine;

// A service whose env and args use host values, so the two manifests tell apart.
manifest::Service templated(OrchestratorEnv& env, std::string env_value) {
    manifest::Service s = env.base.binary_service("web", {"--out", "{{HostLanIp}}"});
    // std::get throws unless the service is of the Binary kind, so this relies on binary_service
    // making one.
    std::get<manifest::ServiceConfig::Binary>(s.config.kind).env["HOME_AT"] = std::move(env_value);
    return s;
}

// The reference points into m, so the manifest must outlive it; without a service named web, at()
// throws.
const manifest::ServiceConfig::Binary& binary_of(const manifest::Manifest& m) {
    return std::get<manifest::ServiceConfig::Binary>(m.services.at("web").config.kind);
}

TEST(OrchestratorSetManifest, ReconcilerGetsTheRenderedManifestAndTheHistoryTheResolvedOne) {
    OrchestratorEnv env;
    Orchestrator& orch = env.build();
    manifest::Manifest input = env.manifest_of({templated(env, "{{HostHomeDir}}")});
    input.source = "kept/as/posted";

    auto first = env.run(orch.set_manifest(input));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // The same version is posted twice, so that the size check on the history can show that the
    // second call adds no entry.
    auto second = env.run(orch.set_manifest(input));
    ASSERT_TRUE(second.has_value()) << second.error().message();

    EXPECT_EQ(second->applied_at, std::nullopt) << "returned as before the store stamped it";
    EXPECT_EQ(binary_of(*second).args, (std::vector<std::string>{"--out", "{{HostLanIp}}"}));
    EXPECT_EQ(second->source, "kept/as/posted");

    auto running = env.run(orch.reconciler()->get_manifest());
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(binary_of(*running).args, (std::vector<std::string>{"--out", "192.0.2.10"}));
    // build() gives the temporary directory as the home directory, so {{HostHomeDir}} must render
    // to that path.
    EXPECT_EQ(binary_of(*running).env.at("HOME_AT"), env.base.dir.path().string());

    auto history = env.run(orch.list_manifests());
    ASSERT_TRUE(history.has_value()) << history.error().message();
    ASSERT_EQ(history->size(), 1u) << "one entry per version";
    EXPECT_TRUE(history->front().applied_at.has_value());
    // applied_at is the one field that may differ, so it is cleared in a copy before the whole
    // manifests are compared.
    manifest::Manifest unstamped = history->front();
    unstamped.applied_at.reset();
    EXPECT_EQ(unstamped, *second);
}

TEST(OrchestratorSetManifest, RenderErrorChangesNeitherReconcilerNorHistory) {
    OrchestratorEnv env;
    Orchestrator& orch = env.build();
    ASSERT_TRUE(env.run(orch.set_manifest(env.manifest_of({templated(env, "ok")}, "1"))));

    // The block tag has neither a condition nor a closing tag, so rendering fails. Version 2 would
    // show up below if either side were changed before that point.
    auto bad = env.run(orch.set_manifest(env.manifest_of({templated(env, "{{#if}}")}, "2")));
    ASSERT_FALSE(bad.has_value());

    auto running = env.run(orch.reconciler()->get_manifest());
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->version, "1");
    auto latest = env.run(orch.get_manifest());
    ASSERT_TRUE(latest.has_value() && latest->has_value());
    EXPECT_EQ((*latest)->version, "1");
}

TEST(OrchestratorSetManifest, HistoryFailureIsReportedWhileTheNewManifestAlreadyRuns) {
    OrchestratorEnv env;
    Orchestrator& orch = env.build();
    // A directory where the database file belongs: the store cannot open it again.
    orch.store().close();
    // The plain file has to go first, since a directory cannot be made over it; -wal and -shm are
    // SQLite's side files.
    for (const char* f : {"kelvane.db", "kelvane.db-wal", "kelvane.db-shm"}) {
        std::filesystem::remove(env.config.data_dir / f);
    }
    std::filesystem::create_directory(env.config.data_dir / "kelvane.db");

    auto r = env.run(orch.set_manifest(env.manifest_of({templated(env, "ok")}, "7")));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("State error: ")) << r.error().message();
    // The reconciler gets the manifest before the history is written, so a failed write returns an
    // error and still leaves version 7 running.
    auto running = env.run(orch.reconciler()->get_manifest());
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->version, "7");
}

TEST(OrchestratorPipeline, FallbacksForLanAddressAndHomeDirectory) {
    struct Case {
        std::optional<std::string> lan;
        std::optional<std::string> home;
        std::string want_lan;
        std::string want_home;
        std::vector<std::string> warnings;
    };
    const std::string lan_warn = "Failed to detect LAN IP, using 127.0.0.1 as fallback";
    const std::string home_warn = "Failed to detect home directory, using /tmp as fallback";
    // A home that is found but unusable counts as not found: /no/such/dir does not exist and /\xff
    // is not valid UTF-8, and both give /tmp with the same warning.
    const std::vector<Case> cases = {
        {"10.1.2.3", "/", "10.1.2.3", "/", {}},
        {std::nullopt, "/", "127.0.0.1", "/", {lan_warn}},
        {"10.1.2.3", std::nullopt, "10.1.2.3", "/tmp", {home_warn}},
        {"10.1.2.3", "/no/such/dir", "10.1.2.3", "/tmp", {home_warn}},
        {"10.1.2.3", "/\xff", "10.1.2.3", "/tmp", {home_warn}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want_lan + " " + c.home.value_or("<none>"));
        // Made anew for each case, so that warnings from one case are not counted in the next.
        LogCapture logs;
        PipelineInputs in{
            utils::Platform::detect(), "secret", "/d", "/c", std::nullopt, [&] { return c.lan; },
            [&] { return c.home; }};
        ManifestPipeline p = ManifestPipeline::build(in);
        EXPECT_EQ(p.host_vars.lan_ip, c.want_lan);
        EXPECT_EQ(p.host_vars.home_dir, c.want_home);
        std::vector<LogLine> want;
        for (const auto& w : c.warnings) {
            want.push_back({Level::Warn, "kelvane::orchestrator::manifest", w});
        }
        // Comparing whole lists also catches a warning too many: in the first case both look-ups
        // succeed and want stays empty.
        EXPECT_EQ(logs.lines("kelvane::orchestrator::manifest"), want);
    }
}

TEST(OrchestratorPipeline, OverridesReachOnlyTheEffectiveManifest) {
    OrchestratorEnv env;
    env.build();
    manifest::ServiceOverrides overrides;
    auto read = decode::from_json_text<manifest::ServiceOverrides>(
        R"({"web": {"env": {"EXTRA": "{{HostPlatform}}"}}})");
    ASSERT_TRUE(read.has_value());
    // A fixed platform makes {{HostPlatform}} come out as linux on whatever machine runs the test,
    // which shows that values from overrides are rendered too.
    PipelineInputs in{utils::Platform{"linux", "amd64"},
                      "s",
                      "/d",
                      "/c",
                      *read,
                      [] { return std::optional<std::string>("10.0.0.1"); },
                      [] { return std::optional<std::string>("/"); }};
    auto both = ManifestPipeline::build(in).process(env.manifest_of({templated(env, "x")}));
    ASSERT_TRUE(both.has_value()) << both.error().message();
    EXPECT_FALSE(binary_of(both->resolved).env.contains("EXTRA"));
    EXPECT_EQ(binary_of(both->effective).env.at("EXTRA"), "linux");
}

}  // namespace
}  // namespace kelvane::orchestrator::test
