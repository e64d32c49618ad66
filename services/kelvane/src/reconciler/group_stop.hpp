// The group stop: ending a service's process group, or one process of it, by escalation.
//
//   StopTimings t{500ms, 20};
//   KV_CO_TRY_VOID(co_await stop_group("web", pid, 5s, t));   // success once the group is gone
//
// One escalation routine serves every stop; which step follows is a table of (phase, what was
// seen) -> next step, and every phase is bounded by a deadline through async::with_timeout:
//   TERM   signal SIGTERM        sent or failed: GRACE; gone: done; not ours: refusal
//   GRACE  look after every pause until the target is gone, within max(grace, poll); at the
//          deadline one last look.  gone: what the leader left (group) or done; alive: KILL
//   KILL   signal SIGKILL        sent, failed or gone: CONFIRM; not ours: refusal
//   CONFIRM look after every pause within poll x kill_confirm_attempts; gone or a zombie:
//          done; still alive at the deadline: failure
// SIGKILL is never sent before the grace deadline has passed with the target still there.
//
// Targets. `stop_group`: the group led by `pid` (signals to -pid, the liveness test on the leader
// alone); after the leader has gone, members it left behind are killed (`end_orphaned_group`).
// `stop_lone_process`: one process that does not lead its group, named by pid and start ticks;
// its pid is read again (with its start time) right before every signal, so a recycled pid is
// never signalled. `end_orphaned_group`: the members of a group whose leader is gone, killed at
// once unless they are all zombies.
//
// Refusals (KelvaneError::ServiceControl, see process_ownership.hpp): reserved pids before any
// signal; EPERM from a signal or a liveness test, "it exists and is not ours (EPERM)" ("its
// process group exists and is not ours (EPERM)" for a leaderless group). A target still there at
// the end of the confirmation: "Process {pid} failed to die after SIGKILL ({confirm time}
// timeout). Process may be in zombie/uninterruptible state."
//
// Log events (target "kelvane::reconciler::controller"): INFO "Stopping service '{name}' (PID
// {pid}, PGID {pid}) with timeout {grace}" or "Stopping process {pid} of service '{name}' with
// timeout {grace}"; DEBUG "Sent SIGTERM to process group {pid}", "Process group {pid} already
// dead", "Process group {pid} terminated gracefully after {n} iterations", "Process {pid}
// confirmed dead and reaped after SIGKILL (iteration {n})", "Process {pid} is zombie (waiting to
// be reaped) - considered dead (iteration {n})"; WARN "Failed to send SIGTERM to process group
// {pid}: {errno}", "Process group {pid} did not terminate gracefully, sending SIGKILL", "Process
// {pid} did not terminate gracefully, sending SIGKILL", "Process group {pid} still has members
// after its leader exited, sending SIGKILL", "Failed to SIGKILL process group {pid}: {e}",
// "Process {pid} survived SIGKILL after {s} seconds - may be in zombie/uninterruptible state".
//
// The stop never reaps: a child of this run is reaped by its reaper task. A zombie counts as gone
// (the process table first, then `ps -p <pid> -o stat=`).
//
// Cancellation: abandoned at a wait, the stop ends there; signals sent stay sent, a running `ps`
// child is killed and reaped. No state; calls for different targets run side by side.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/async/awaitable.hpp"
#include "error/error.hpp"

namespace kelvane::reconciler {

struct StopTimings {
    // Between two looks at the target, in the grace and the confirmation.
    std::chrono::nanoseconds poll{std::chrono::milliseconds(500)};
    // The confirmation after SIGKILL lasts poll x this.
    int kill_confirm_attempts = 20;
};

async::awaitable<Result<void>> stop_group(std::string name, pid_t pid,
                                          std::chrono::nanoseconds grace, StopTimings timings);

async::awaitable<Result<void>> stop_lone_process(std::string name, pid_t pid,
                                                 std::uint64_t start_ticks,
                                                 std::chrono::nanoseconds grace,
                                                 StopTimings timings);

async::awaitable<Result<void>> end_orphaned_group(pid_t pgid, StopTimings timings);

}  // namespace kelvane::reconciler
