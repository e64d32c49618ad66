/*
 * Checks the resets of the database, the cache and the data directory: they are refused while the
 * orchestrator runs and accepted once it is stopped. The tests put marker files and manifests in
 * place, call a reset, then look at both the disk and the store. Order matters: after start(), a
 * reset needs a stop() first. The later steps also check that the orchestrator still works on the
 * emptied directories.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "orchestrator/orchestrator_test_env.hpp"

namespace kelvane::orchestrator::test {
namespace {

namespace fs = std::filesystem;
using Reset = async::awaitable<Result<void>> (Orchestrator::*)();

// The text in what is also the word expected in the refusal, as in "Cannot reset cache while
// orchestrator is running".
struct ResetCase {
    const char* what;
    Reset reset;
};
const std::vector<ResetCase> kResets = {
    {"database", &Orchestrator::reset_database},
    {"cache", &Orchestrator::reset_cache},
    {"data", &Orchestrator::reset_data},
};

// Parent directories are made first because ofstream creates none, and a failed open would go
// unnoticed here.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(OrchestratorReset, RefusedWhileRunningAndNothingIsTouched) {
    for (const ResetCase& c : kResets) {
        SCOPED_TRACE(c.what);
        // Each reset gets its own environment, so that one case cannot affect the files or the
        // running state of the next.
        OrchestratorEnv env;
        Orchestrator& orch = env.build();
        ASSERT_TRUE(env.run(orch.set_manifest(env.manifest_of({}, "1"))).has_value());
        touch(env.config.cache_dir / "keep");
        touch(env.config.data_dir / "keep");
        ASSERT_TRUE(env.run(orch.start()).has_value());

        auto r = env.run((orch.*c.reset)());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  fmt::format("State error: Cannot reset {} while orchestrator "
                              "is running",
                              c.what));
        EXPECT_TRUE(fs::exists(env.config.cache_dir / "keep"));
        EXPECT_TRUE(fs::exists(env.config.data_dir / "keep"));
        // The marker files say nothing about the database; a manifest that can still be read shows
        // that its content was kept.
        auto latest = env.run(orch.get_manifest());
        ASSERT_TRUE(latest.has_value() && latest->has_value());
    }
}

TEST(OrchestratorReset, AcceptedWhenStopped) {
    OrchestratorEnv env;
    Orchestrator& orch = env.build();
    ASSERT_TRUE(env.run(orch.set_manifest(env.manifest_of({}, "1"))).has_value());
    ASSERT_TRUE(env.run(orch.set_manifest(env.manifest_of({}, "2"))).has_value());
    ASSERT_TRUE(orch.store().set_service_overrides(manifest::ServiceOverrides{}).has_value());

    ASSERT_TRUE(env.run(orch.reset_database()).has_value());
    EXPECT_EQ(env.run(orch.list_manifests())->size(), 0u);
    EXPECT_EQ(*orch.store().get_service_overrides(), std::nullopt);

    fs::remove_all(env.config.cache_dir);
    ASSERT_TRUE(env.run(orch.reset_cache()).has_value()) << "a missing cache directory is made";
    EXPECT_TRUE(fs::is_directory(env.config.cache_dir));

    touch(env.config.data_dir / "services" / "old" / "instance.json");
    ASSERT_TRUE(env.run(orch.reset_data()).has_value());
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(env.config.data_dir)) left.push_back(e.path());
    // The old instance directory and the database file must both be gone, leaving only an empty
    // services directory.
    EXPECT_EQ(left, std::vector<fs::path>{env.config.data_dir / "services"});
    EXPECT_TRUE(fs::is_empty(env.config.data_dir / "services"));
    // The mask drops the set-id and sticky bits, so this asks for mode 0700 exactly.
    EXPECT_EQ(fs::status(env.config.data_dir).permissions() & fs::perms::all, fs::perms::owner_all);

    // The store opens a new database in the new directory, one that lasts.
    ASSERT_TRUE(env.run(orch.set_manifest(env.manifest_of({}, "3"))).has_value());
    EXPECT_TRUE(fs::exists(env.config.data_dir / "kelvane.db"));
    EXPECT_EQ((*env.run(orch.get_manifest()))->version, "3");
}

TEST(OrchestratorReset, AFileInPlaceOfTheDirectoryFailsTheRemoval) {
    OrchestratorEnv env;
    Orchestrator& orch = env.build();
    fs::remove_all(env.config.cache_dir);
    // Puts a regular file at the path of the cache directory, so the reset meets the wrong file
    // type and must leave it there.
    touch(env.config.cache_dir);
    auto r = env.run(orch.reset_cache());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "State error: Failed to remove cache directory: Not a directory");
    EXPECT_TRUE(fs::is_regular_file(env.config.cache_dir));
}

TEST(OrchestratorReset, ResetDataThenStartStartsTheManifestServiceAgain) {
    OrchestratorEnv env;
    Orchestrator& orch = env.build();
    ASSERT_TRUE(env.run(orch.set_manifest(env.manifest_of({env.base.binary_service("web", {})})))
                    .has_value());
    ASSERT_TRUE(env.run(orch.start()).has_value());
    // Waits until the service runs, so that the reset below follows a real start and not one still
    // under way.
    ASSERT_TRUE(
        eventually([&] { return env.run(orch.get_status()).reconciler.services_running == 1; }));
    ASSERT_TRUE(env.run(orch.stop()).has_value());

    ASSERT_TRUE(env.run(orch.reset_data()).has_value());
    ASSERT_TRUE(env.run(orch.start()).has_value());
    // No manifest is posted after the reset, so start() has to work from the one set earlier, and
    // an entry for web must come from this second start.
    ASSERT_TRUE(eventually([&] {
        auto m = env.run(orch.reconciler()->store()->load("web"));
        return m.has_value() && m->has_value();
    }));
}

}  // namespace
}  // namespace kelvane::orchestrator::test
