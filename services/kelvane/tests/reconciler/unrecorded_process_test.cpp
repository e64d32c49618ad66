// Processes of ours that no record names: the instance tag, the intent record, and what the
// controller and discovery do with a tagged process whose marker is gone.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "reconciler/controller_test_env.hpp"
#include "reconciler/discovery.hpp"
#include "reconciler/instance_tag.hpp"
#include "reconciler/process_ownership.hpp"
#include "utils/proc_environ.hpp"
#include "utils/proc_tables.hpp"
#include "utils/process.hpp"

namespace kelvane::reconciler::test {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie that its parent has not reaped yet.
bool ended(pid_t pid) {
    auto p = utils::read_process(pid);
    return p && (!*p || (*p)->zombie());
}

pid_t started_pid(const Result<ServiceInstance>& r) {
    return r && r->status.pid ? static_cast<pid_t>(*r->status.pid) : 0;
}

// The fixture program run by the test itself, as an earlier run of the controller might have
// left it: in a group of its own, with `tag` in its environment. Killed with its group when the
// handle goes.
utils::ChildProcess spawn_tagged(const std::string& tag) {
    utils::SpawnOptions o(utils::OnAbandon::KillGroup);
    o.program = fixture_path("service_program");
    o.args = {"--tick", "1000"};
    o.env = {{std::string(kInstanceTagVariable), tag}};
    auto child = utils::spawn(o);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
}

// Deletes the service's directory by hand and has the store read the disk again.
void delete_service_directory(ControllerEnv& env, const std::string& name) {
    fs::remove_all(env.data_dir / "services" / name);
    ASSERT_TRUE(env.runtime.block_on(env.store->load_all_fresh()).has_value());
}

TEST(InstanceTag, TextRoundTripsAndOnlyTagsParse) {
    const std::string scope = tag_scope("/var/lib/kelvane");
    EXPECT_EQ(scope.size(), 16u);
    EXPECT_NE(scope, tag_scope("/var/lib/other"));
    const auto at = base::parse_rfc3339("2024-05-01T10:00:00.123Z");
    ASSERT_TRUE(at);
    // The name goes last and may hold the separator.
    const InstanceTag tag = InstanceTag::make(scope, "web.v2", *at);
    EXPECT_EQ(tag.text(), fmt::format("{}.{}.1714557600123.web.v2", scope, tag.nonce));
    EXPECT_EQ(InstanceTag::parse(tag.text()), tag);
    EXPECT_NE(InstanceTag::make(scope, "web", *at).nonce,
              InstanceTag::make(scope, "web", *at).nonce);
    for (const std::string& bad : std::vector<std::string>{
             "", "web", scope + "." + tag.nonce + ".1714557600123.",
             scope + "." + tag.nonce + ".x.web", scope + "." + tag.nonce + ".-1.web",
             "0123." + tag.nonce + ".1.web", scope + ".ABCDEF0123456789.1.web"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(InstanceTag::parse(bad));
    }
}

TEST(InstanceTag, TheProofAsksForTheSpawnTimeAndTheGroup) {
    const auto spawned = *base::parse_rfc3339("2024-05-01T10:00:00Z");
    struct Case {
        const char* what;
        std::chrono::seconds started_after;  // the process's start, from the tag's spawn time
        bool leads;
        bool since_spawn;
        bool group;
    };
    const Case cases[] = {
        {"the spawned leader", 0s, true, true, true},
        {"a leader a second late (boot time rounding)", 1s, true, true, true},
        {"a leader started later (it made a group of its own)", 30s, true, true, false},
        {"a member started later", 30s, false, true, false},
        {"older than its tag: the tag was copied", -30s, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TaggedProcess p;
        p.tag = InstanceTag{"0123456789abcdef", "0123456789abcdef", spawned, "web"};
        p.entry.pid = 100;
        p.entry.pgrp = c.leads ? 100 : 99;
        p.entry.start_time = spawned + c.started_after;
        EXPECT_EQ(tagged_since_spawn(p, 2s), c.since_spawn);
        EXPECT_EQ(leads_tagged_group(p, 2s), c.group);
    }
}

TEST(UnrecordedProcess, AStartTakesItsPortBackFromItsOwnUnrecordedProcess) {
    ControllerEnv env;
    const std::uint16_t port = free_port();
    const auto web = env.binary_service("web", {"--port", std::to_string(port)}, port);
    const pid_t first = started_pid(env.runtime.block_on(env.controller->start(web)));
    ASSERT_GT(first, 0);
    ASSERT_TRUE(eventually([&] { return !ServiceController::check_port(port); }));
    // The tag is in the service's environment, and the intent record is gone once recorded.
    auto tag = utils::environ_value(first, kInstanceTagVariable);
    ASSERT_TRUE(tag && *tag);
    EXPECT_EQ(InstanceTag::parse(**tag)->service, "web");
    EXPECT_FALSE(fs::exists(env.data_dir / "services" / "web" / "intent.json"));

    delete_service_directory(env, "web");
    // Another service is told whose process holds the port; nothing is stopped for it.
    auto other = env.runtime.block_on(
        env.controller->start(env.binary_service("other", {"--port", std::to_string(port)}, port)));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(
        other.error().message(),
        fmt::format("Service 'other' error: Port {} is already in use by service 'web'", port));
    EXPECT_FALSE(ended(first));

    // The service itself stops its process that no record names, and starts again.
    auto again = env.runtime.block_on(env.controller->start(web));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    const pid_t second = started_pid(again);
    EXPECT_NE(second, first);
    EXPECT_TRUE(eventually([&] { return ended(first); }));
    auto marker = env.runtime.block_on(env.store->load("web"));
    ASSERT_TRUE(marker && *marker);
    EXPECT_EQ((*marker)->process->pid, static_cast<std::uint32_t>(second));
    EXPECT_TRUE(env.runtime.block_on(env.controller->stop(web, base::Duration::from_secs(5))));
}

TEST(UnrecordedProcess, StopUnrecordedEndsOnlyWhatNoRecordNames) {
    ControllerEnv env;
    const pid_t kept =
        started_pid(env.runtime.block_on(env.controller->start(env.binary_service("kept", {}))));
    const pid_t lost =
        started_pid(env.runtime.block_on(env.controller->start(env.binary_service("lost", {}))));
    ASSERT_GT(kept, 0);
    ASSERT_GT(lost, 0);
    delete_service_directory(env, "lost");
    const std::string scope = env.controller->tag_scope();
    // Tagged, but older than its tag's spawn time: a copied tag proves nothing.
    utils::ChildProcess copied =
        spawn_tagged(InstanceTag::make(scope, "lost", base::now_utc() + 1h).text());
    // Another data directory's process, and one with no tag at all.
    utils::ChildProcess foreign =
        spawn_tagged(InstanceTag::make(tag_scope("/elsewhere"), "lost", base::now_utc()).text());
    utils::ChildProcess untagged = spawn_tagged("not a tag");
    // A start of "ghost" cut short before its spawn left its intent record.
    IntentRecord ghost{"ghost", InstanceTag::make(scope, "ghost", base::now_utc()).text(),
                       base::now_utc()};
    ASSERT_TRUE(env.runtime.block_on(env.store->save_intent(std::move(ghost))).has_value());

    env.runtime.block_on(env.controller->stop_unrecorded(1s));
    EXPECT_TRUE(ended(lost));
    for (pid_t pid : {kept, copied.pid(), foreign.pid(), untagged.pid()}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(ended(pid));
    }
    auto intents = env.runtime.block_on(env.store->load_intents());
    ASSERT_TRUE(intents.has_value());
    EXPECT_TRUE(intents->empty());
    EXPECT_TRUE(env.runtime.block_on(
        env.controller->stop(env.binary_service("kept", {}), base::Duration::from_secs(5))));
}

TEST(UnrecordedProcess, DiscoveryStopsAProcessThatLostItsRecordOrNeverGotOne) {
    ControllerEnv env;
    auto discovery = InstanceDiscovery::create(env.store, env.controller);
    const pid_t web =
        started_pid(env.runtime.block_on(env.controller->start(env.binary_service("web", {}))));
    ASSERT_GT(web, 0);
    auto first = env.runtime.block_on(discovery->discover());
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->contains("web"));

    // Its directory deleted: the next pass sees the adopted process without its marker.
    fs::remove_all(env.data_dir / "services" / "web");
    auto second = env.runtime.block_on(discovery->discover());
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->empty());
    EXPECT_TRUE(ended(web));

    // Killed between the spawn and the marker save: an intent record and a tagged process.
    const InstanceTag tag = InstanceTag::make(env.controller->tag_scope(), "api", base::now_utc());
    IntentRecord intent{"api", tag.text(), base::now_utc()};
    ASSERT_TRUE(env.runtime.block_on(env.store->save_intent(std::move(intent))).has_value());
    utils::ChildProcess api = spawn_tagged(tag.text());
    auto third = env.runtime.block_on(discovery->discover());
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(eventually([&] { return ended(api.pid()); }));
    EXPECT_FALSE(fs::exists(env.data_dir / "services" / "api" / "intent.json"));
}

}  // namespace
}  // namespace kelvane::reconciler::test
