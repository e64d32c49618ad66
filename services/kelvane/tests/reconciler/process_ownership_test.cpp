// The proofs of ownership, on fixture /proc trees: the in-tree proof (executable or script), the
// start-time proof of a recorded pid, and the liveness tests of the stop.
#include "reconciler/process_ownership.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kelvane::reconciler {
namespace {

namespace fs = std::filesystem;

// Boot time in seconds since the epoch, written as `btime`. Start ticks in the fixture's stat
// files count from here.
constexpr std::int64_t kBoot = 1'700'000'000;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A /proc laid out in a temporary directory, and a cache with one unpacked tree of "web".
struct ProcTree {
    // Must stay the first member: the paths below are initialised from it in declaration order.
    kelvane::test::TempDir dir;
    fs::path proc = dir.path() / "proc";
    fs::path cache = dir.path() / "cache";
    fs::path tree = cache / "services/web/h1/extracted";

    // Lays out what the in-tree proof has to tell apart: a binary, a script with a `#!` line and a
    // plain file inside the tree of "web", an archive beside that tree, and the tree of another
    // service.
    ProcTree() {
        write(proc / "stat", fmt::format("cpu 1 2 3\nbtime {}\n", kBoot));
        // The literal is split because `E` is a hex digit: written in one piece, the escape would
        // run on into it.
        write(tree / "bin/svc",
              "\x7f"
              "ELF");
        write(tree / "bin/run.sh", "#!/bin/sh\n");
        write(tree / "data.txt", "not a script\n");
        write(cache / "services/web/h1/svc.tar.gz", "");
        write(cache / "services/other/h1/extracted/bin/svc", "");
    }

    // Writes a stat line in the kernel's field order. `pgrp` fills both the process group (field
    // 5) and the session (field 6), and `ticks` is the start time (field 22).
    void stat(pid_t pid, char state, pid_t pgrp, std::uint64_t ticks) {
        write(proc / std::to_string(pid) / "stat",
              fmt::format("{} (svc) {} 1 {} {} 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 {} 5259264 "
                          "914 18446744073709551615 0 0 0 0 0 0 65536 4 0 1 0 0 17 6 0 0 0 0 0\n",
                          pid, state, pgrp, pgrp, ticks));
    }

    // `exe` and `cwd` are symlinks, as in a real /proc. A link's target need not exist, so a path
    // ending in " (deleted)" works too. Creating a link that is already there throws, so a pid's
    // directory must be removed before it is laid out again.
    void process(pid_t pid, const std::string& exe, const std::vector<std::string>& argv,
                 const fs::path& cwd) {
        const fs::path d = proc / std::to_string(pid);
        fs::create_directories(d);
        fs::create_symlink(exe, d / "exe");
        fs::create_symlink(cwd, d / "cwd");
        std::string cmdline;
        // Each argument ends in a NUL, as the kernel writes it. The NUL is added as a char, since
        // the string literal "\0" would append nothing.
        for (const auto& a : argv) cmdline += a + '\0';
        write(d / "cmdline", cmdline);
    }

    // The refusal names the service's directory with symlinks resolved, so the expected text
    // resolves it as well; otherwise a temporary directory reached through a link would not match.
    std::string outside(pid_t pid, const std::string& exe) const {
        return fmt::format(
            "Service control error: Refusing to signal process {}: its executable {} lies outside "
            "the unpacked trees of service 'web' in {}",
            pid, exe, fs::weakly_canonical(cache / "services/web").string());
    }
};

TEST(ProcessOwnership, InTreeProof) {
    ProcTree t;
    const std::string svc = (t.tree / "bin/svc").string();
    const std::string python = "/usr/bin/python3";
    struct Case {
        const char* what;
        std::string exe;
        std::vector<std::string> argv;
        std::string refusal;  // empty: shown to be the service's
    };
    // Linux appends " (deleted)" to the `exe` link of a file that was removed or replaced, and
    // that must still count as in the tree. For an interpreter the script argument decides: `-u`
    // is passed over, and `bin/run.sh` is resolved against the cwd, which is the tree. `data.txt`
    // lies in the tree too, but has no `#!` line and proves nothing.
    const Case cases[] = {
        {"its executable lies in the tree", svc, {svc}, ""},
        {"a replaced executable of the tree", svc + " (deleted)", {svc}, ""},
        {"a script of the tree, relative to its cwd", python, {python, "-u", "bin/run.sh"}, ""},
        {"a script of the tree, absolute", python, {python, (t.tree / "bin/run.sh").string()}, ""},
        {"a file of the tree that is no script",
         python,
         {python, "data.txt"},
         t.outside(4000, python)},
        {"beside the tree, not in it",
         (t.cache / "services/web/h1/svc.tar.gz").string(),
         {},
         t.outside(4000, (t.cache / "services/web/h1/svc.tar.gz").string())},
        {"another service's tree",
         (t.cache / "services/other/h1/extracted/bin/svc").string(),
         {},
         t.outside(4000, (t.cache / "services/other/h1/extracted/bin/svc").string())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case reuses pid 4000, and its links cannot be created over the previous ones.
        fs::remove_all(t.proc / "4000");
        t.process(4000, c.exe, c.argv, t.tree);
        auto r = check_owner_in_tree("web", 4000, t.cache, t.proc);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.refusal);
        }
    }
}

TEST(ProcessOwnership, InTreeRefusalsBeforeAnyLook) {
    ProcTree t;
    fs::create_directories(t.proc / "4001");  // a process whose executable cannot be read
    struct Case {
        pid_t pid;
        std::string why;
    };
    // To `kill`, pid 0 means the caller's own process group, and pid 1 is init, so neither may be
    // a target. 4002 has no directory in the fixture and counts as exited, whereas 4001 has one
    // without an `exe` link and gets a different refusal below.
    const Case cases[] = {
        {0, "not a valid target"},
        {1, "not a valid target"},
        {::getpid(), "it is this program"},
        {4002, "it has exited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        auto r = check_owner_in_tree("web", c.pid, t.cache, t.proc);
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error().message(),
            fmt::format("Service control error: Refusing to signal process {}: {}", c.pid, c.why));
    }
    auto unreadable = check_owner_in_tree("web", 4001, t.cache, t.proc);
    ASSERT_FALSE(unreadable);
    // Only the fixed opening is compared; the text after the colon is left open and printed if the
    // check fails.
    EXPECT_TRUE(unreadable.error().message().starts_with(
        "Service control error: Refusing to signal process 4001: its executable cannot be read: "))
        << unreadable.error().message();
}

TEST(ProcessOwnership, StartTimeProof) {
    ProcTree t;
    const long hz = ::sysconf(_SC_CLK_TCK);
    // Ticks are divided by the clock rate and added to the boot time. At 100 ticks a second this
    // is 10'000 ticks, or 100 s, giving 1'700'000'100.
    t.stat(4000, 'S', 4000, static_cast<std::uint64_t>(hz) * 100);  // started 100 s after boot
    const base::UtcTime started = base::UtcTime(std::chrono::seconds(kBoot + 100));
    auto info = [](pid_t pid, base::UtcTime at) {
        ProcessInfo p;
        p.pid = static_cast<std::uint32_t>(pid);
        p.started_at = at;
        return p;
    };
    struct Case {
        const char* what;
        ProcessInfo recorded;
        RecordedProcess::State state;
    };
    // The tolerance passed below is 2 s. A record 900 ms off still names the same process, while
    // one an hour off means the pid was given to another. Pid 4003 has no entry at all.
    const Case cases[] = {
        {"the recorded process", info(4000, started + std::chrono::milliseconds(900)),
         RecordedProcess::Same},
        {"a recycled pid", info(4000, started - std::chrono::hours(1)), RecordedProcess::Recycled},
        {"no such pid", info(4003, started), RecordedProcess::Gone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = find_recorded(c.recorded, std::chrono::seconds(2), t.proc);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->state, c.state);
        // A recycled pid has an entry too, so having one does not prove that the process is the
        // recorded one; `state` must be read.
        EXPECT_EQ(r->entry.has_value(), c.state != RecordedProcess::Gone);
    }
    auto beyond = find_recorded(info(0, started), std::chrono::seconds(2), t.proc);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message(),
              "Service control error: Refusing to signal process 0: not a valid target");
    ProcessInfo huge = info(0, started);
    // Above 2'147'483'647, the largest 32-bit `pid_t`. A plain cast would turn it into
    // -1'294'967'296, and `kill` takes a negative number as a process group. The refusal has to
    // show the recorded number unchanged.
    huge.pid = 3'000'000'000u;
    auto too_big = find_recorded(huge, std::chrono::seconds(2), t.proc);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(),
              "Service control error: Refusing to signal process 3000000000: not a valid target");
}

TEST(ProcessOwnership, LivenessOfALoneProcessAndOfAGroup) {
    ProcTree t;
    // Two groups, each with a live leader and a zombie: 4000 with 4001, and 4002 with 4003. The
    // last argument is the start tick that `still_running` compares exactly, so 500 matches pid
    // 4000 and 501 does not.
    t.stat(4000, 'S', 4000, 500);
    t.stat(4001, 'Z', 4000, 600);
    t.stat(4002, 'S', 4002, 700);
    t.stat(4003, 'Z', 4002, 800);
    EXPECT_EQ(still_running(4000, 500, t.proc), true);
    EXPECT_EQ(still_running(4000, 501, t.proc), false);  // the pid names another process now
    EXPECT_EQ(still_running(4001, 600, t.proc), false);  // a zombie has exited
    EXPECT_EQ(still_running(4009, 1, t.proc), false);
    // One live member is enough to make this false, even with a zombie beside it.
    EXPECT_EQ(group_members_all_zombies(4000, t.proc), false);
    fs::remove_all(t.proc / "4002");
    EXPECT_EQ(group_members_all_zombies(4002, t.proc), true);  // only a zombie is left
    // A group with no members gives true as well, so a stop need not tell an empty group from one
    // of zombies.
    EXPECT_EQ(group_members_all_zombies(4009, t.proc), true);
}

}  // namespace
}  // namespace kelvane::reconciler
