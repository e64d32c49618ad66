// Process ownership: the proofs that a pid names this service's process, made before any signal.
// A pid and its start time name one process; a process whose executable (or the script an
// interpreter runs) lies in one of the service's unpacked trees is the service's; a process of
// our user that carries this program's instance tag for the service, and started when the tag
// says, is the service's even when no record of it is left.
//
//   KV_TRY(RecordedProcess seen, find_recorded(marker.process, 2s));     // the start-time proof
//   if (seen.state == RecordedProcess::Same) ... stop the group ...
//   KV_TRY_VOID(check_owner_in_tree("web", owner, cache_dir));            // the in-tree proof
//   if (leads_tagged_group(*tagged, 2s)) ... stop the group ...          // the tag proof
//
// In-tree proof (`check_owner_in_tree`): the executable of /proc/<pid>/exe (" (deleted)"
// dropped) lies below <cache>/services/<name>/<hash>/extracted/; or the process runs an
// interpreter whose first non-option argument (relative ones resolved from /proc/<pid>/cwd) is,
// links followed, a file of such a tree that begins with "#!". Only a script counts: a file that
// a program merely names proves nothing about who runs. Refusals are KelvaneError::ServiceControl
// "Refusing to signal process {pid}: {why}", why being a reserved target (utils::reserved_target),
// "its executable cannot be read: {e}", "it has exited", or "its executable {exe} lies outside
// the unpacked trees of service '{name}' in {service cache}".
//
// Start-time proof (`find_recorded`): the pid's start time must lie within `tolerance` of the
// recorded `started_at` (the kernel's boot time is whole seconds, so start times are exact only
// to about a second); a pid now used by another process counts as Recycled.
//
// Tag proof (`tagged_since_spawn`, `leads_tagged_group`, on what instance_tag.hpp's
// find_tagged/read_tagged found: live processes of our user carrying a tag of this data
// directory's scope). A process is the tagged service's when it started no earlier than the
// tag's spawn time (less `tolerance`): a process older than the tag cannot have been given it by
// the spawn. It leads a group of the service's when, besides, it leads its own process group and
// started within `tolerance` of the spawn time: the process the spawn made, whose whole group
// may then be stopped. What the service started later carries the tag too, and is proven one by
// one.
//
// Every function takes the /proc root last (default "/proc"), so tests can feed fixture trees.
// Synchronous short reads of /proc; no state; safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "reconciler/instance_tag.hpp"
#include "reconciler/types.hpp"
#include "utils/proc_tables.hpp"

namespace kelvane::reconciler {

// ServiceControl "Refusing to signal process {pid}: {why}".
KelvaneError signal_refusal(long long pid, std::string_view why);

// The pid as a signal target, or the refusal of a reserved one (pids 0, 1, above the pid range,
// this program and its group).
Result<pid_t> signal_target(long long pid);

Result<void> check_owner_in_tree(
    std::string_view name, pid_t pid, const std::filesystem::path& cache_dir,
    const std::filesystem::path& proc_root = utils::default_proc_root());

// The start-time proof itself: a process seen to start at `seen` is the one recorded as started
// at `recorded` when the two lie within `tolerance` of each other.
bool started_together(UtcTime seen, UtcTime recorded, std::chrono::nanoseconds tolerance);

struct RecordedProcess {
    enum State {
        Gone,      // no process has the pid
        Same,      // the recorded process
        Recycled,  // another process has the pid now
    };
    State state = Gone;
    std::optional<utils::ProcessEntry> entry;  // what /proc shows for the pid, when it exists
};
Result<RecordedProcess> find_recorded(
    const ProcessInfo& process, std::chrono::nanoseconds tolerance,
    const std::filesystem::path& proc_root = utils::default_proc_root());

bool tagged_since_spawn(const TaggedProcess& p, std::chrono::nanoseconds tolerance);
bool leads_tagged_group(const TaggedProcess& p, std::chrono::nanoseconds tolerance);

// `pid` still names the process that started at `start_ticks`, and it has not exited.
Result<bool> still_running(pid_t pid, std::uint64_t start_ticks,
                           const std::filesystem::path& proc_root = utils::default_proc_root());

// Every member of the group is a zombie, or there is none.
Result<bool> group_members_all_zombies(
    pid_t pgid, const std::filesystem::path& proc_root = utils::default_proc_root());

}  // namespace kelvane::reconciler
