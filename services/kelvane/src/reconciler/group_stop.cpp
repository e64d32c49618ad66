/*
 * Ends a process group or a single process with SIGTERM, a polled grace period, SIGKILL and a
 * bounded confirmation. The loop in escalate drives it: each signal or look yields a Seen, decide
 * turns that and the current phase into the next Step, and the step either finishes or produces a
 * new Seen. Group and Lone supply the signals and looks behind the Target interface. The two stop
 * functions enter at Term, while end_orphaned_group enters at Kill and also serves a Group whose
 * leader went during the grace.
 */
#include "reconciler/group_stop.hpp"

#include <signal.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "base/async/time.hpp"
#include "base/log.hpp"
#include "reconciler/duration_text.hpp"
#include "reconciler/process_ownership.hpp"
#include "utils/proc_tables.hpp"
#include "utils/process.hpp"

namespace kelvane::reconciler {

namespace {

constexpr std::string_view kTarget = "kelvane::reconciler::controller";

// Term and Kill are the moments of a signal; Grace and Confirm are the polling that follows each.
enum class Phase { Term, Grace, Kill, Confirm };
// What a signal or a look found. A signal is never Alive; a look is never Sent or Failed.
enum class Seen { Sent, Failed, Alive, Gone, NotOurs };
// Grace, Kill and Confirm continue the escalation; Leftovers, Done, Refuse and Fail end it.
enum class Step { Grace, Kill, Confirm, Leftovers, Done, Refuse, Fail };

struct Rule {
    Phase phase;
    Seen seen;
    Step next;
};

// The escalation's decisions, all of them.
constexpr Rule kRules[] = {
    {Phase::Term, Seen::Sent, Step::Grace},
    {Phase::Term, Seen::Failed, Step::Grace},  // logged by the target; the grace runs all the same
    {Phase::Term, Seen::Gone, Step::Done},
    {Phase::Term, Seen::NotOurs, Step::Refuse},
    {Phase::Grace, Seen::Alive, Step::Kill},
    {Phase::Grace, Seen::Gone, Step::Leftovers},
    {Phase::Grace, Seen::NotOurs, Step::Refuse},
    {Phase::Kill, Seen::Sent, Step::Confirm},
    {Phase::Kill, Seen::Failed, Step::Confirm},
    {Phase::Kill, Seen::Gone, Step::Confirm},
    {Phase::Kill, Seen::NotOurs, Step::Refuse},
    {Phase::Confirm, Seen::Alive, Step::Fail},
    {Phase::Confirm, Seen::Gone, Step::Done},
    {Phase::Confirm, Seen::NotOurs, Step::Refuse},
};

// A pair without a rule, such as Grace with Sent, becomes Fail, so an unexpected observation ends
// the escalation with an error instead of keeping it running.
constexpr Step decide(Phase phase, Seen seen) {
    for (const Rule& rule : kRules) {
        if (rule.phase == phase && rule.seen == seen) return rule.next;
    }
    return Step::Fail;
}

// The kind is tested first, so the errno is read from Io errors only.
bool is_errno(const KelvaneError& e, int err) {
    return e.kind() == KelvaneError::Kind::Io && e.io_code().value() == err;
}

// `waited` is the configured confirmation limit, not a measured time.
KelvaneError survived(pid_t pid, std::chrono::nanoseconds waited) {
    return KelvaneError::service_control(
        fmt::format("Process {} failed to die after SIGKILL ({} timeout). Process may be in "
                    "zombie/uninterruptible state.",
                    pid, compact_duration(waited)));
}

// What the escalation acts on: the signals it sends, the looks it takes, and what it logs.
class Target {
public:
    explicit Target(pid_t pid) : pid_(pid) {}
    virtual ~Target() = default;
    // Seen::Failed lets the escalation go on to its next phase, whereas an error result ends it at
    // once.
    virtual Result<Seen> signal(int sig) = 0;
    // `n` counts the looks of the phase from 1; `last` is the one look at the phase's deadline.
    virtual async::awaitable<Result<Seen>> look(Phase phase, int n, bool last) = 0;
    // After the target went during the grace.
    virtual async::awaitable<Result<void>> leftovers() { co_return Result<void>{}; }
    // Runs before the SIGKILL that escalate sends, whether it got there through the grace or
    // started at Kill.
    virtual void before_kill() = 0;
    virtual KelvaneError not_ours() const { return signal_refusal(pid_, utils::kNotOurs); }
    virtual void on_survived(std::chrono::nanoseconds) {}
    pid_t pid() const { return pid_; }

protected:
    pid_t pid_;
};

// Pauses before each look, so the first comes one poll after the signal. Nothing here bounds the
// loop while the target stays alive; the timeout in watch does. The count belongs to the caller,
// which still needs it after the timeout has cut this loop off.
async::awaitable<Result<Seen>> looks(Target* target, Phase phase, std::chrono::nanoseconds poll,
                                     int* count) {
    for (;;) {
        co_await async::sleep(poll);
        KV_CO_TRY(Seen seen, co_await target->look(phase, ++*count, false));
        if (seen != Seen::Alive) co_return seen;
    }
}

// Looks after every pause until the target is gone or not ours, or the deadline has passed;
// then one last look decides.
async::awaitable<Result<Seen>> watch(Target& target, Phase phase, std::chrono::nanoseconds limit,
                                     std::chrono::nanoseconds poll) {
    int count = 0;
    if (auto seen = co_await async::with_timeout(looks(&target, phase, poll, &count), limit)) {
        co_return std::move(*seen);
    }
    // Catches an end between the last poll and the deadline, which would otherwise be answered as
    // still alive. With a limit of 1 s and a poll of 300 ms, looks fall at about 300, 600 and 900
    // ms, and this one is number 4.
    co_return co_await target.look(phase, count + 1, true);
}

async::awaitable<Result<void>> escalate(Target& target, Phase start, std::chrono::nanoseconds grace,
                                        StopTimings timings) {
    // The confirmation lasts as long as all its pauses together: a poll of 100 ms and 50 attempts
    // would give 5 s.
    const auto confirm = timings.poll * timings.kill_confirm_attempts;
    Phase phase = start;
    // A start at Kill never passes through Step::Kill, so the hook has to run here as well.
    if (phase == Phase::Kill) target.before_kill();
    KV_CO_TRY(Seen seen, target.signal(phase == Phase::Kill ? SIGKILL : SIGTERM));
    // The rules only lead forward, from Term through Grace and Kill to Confirm, so each phase is
    // entered at most once and the loop ends.
    for (;;) {
        switch (decide(phase, seen)) {
            case Step::Grace: {
                phase = Phase::Grace;
                // A grace below one poll, zero included, is raised to one poll, so the target gets
                // a moment to act on SIGTERM before SIGKILL follows.
                KV_CO_TRY(seen, co_await watch(target, phase, std::max(grace, timings.poll),
                                               timings.poll));
                break;
            }
            case Step::Kill: {
                phase = Phase::Kill;
                target.before_kill();
                KV_CO_TRY(seen, target.signal(SIGKILL));
                break;
            }
            case Step::Confirm: {
                phase = Phase::Confirm;
                KV_CO_TRY(seen, co_await watch(target, phase, confirm, timings.poll));
                break;
            }
            // Reached only from the grace: the leader went by itself, but members of its group may
            // have stayed. An end seen in Confirm needs no such step, because those looks cover
            // the whole group.
            case Step::Leftovers:
                co_return co_await target.leftovers();
            case Step::Done:
                co_return Result<void>{};
            case Step::Refuse:
                co_return Unexpected(target.not_ours());
            case Step::Fail:
                target.on_survived(confirm);
                co_return Unexpected(survived(target.pid(), confirm));
        }
    }
}

// The process group led by `pid`; `orphaned` when the leader is known to be gone already.
class Group final : public Target {
public:
    Group(pid_t pgid, bool orphaned, StopTimings timings)
        : Target(pgid), orphaned_(orphaned), timings_(timings) {}

    Result<Seen> signal(int sig) override {
        auto sent = utils::signal_group(pid_, sig);
        if (sent) {
            if (sig == SIGTERM) KV_LOG_DEBUG(kTarget, "Sent SIGTERM to process group {}", pid_);
            return Seen::Sent;
        }
        // No process is left in the group. After SIGTERM this completes the stop; after SIGKILL
        // the rules still ask for a confirming look.
        if (is_errno(sent.error(), ESRCH)) {
            if (sig == SIGTERM) KV_LOG_DEBUG(kTarget, "Process group {} already dead", pid_);
            return Seen::Gone;
        }
        // Stands before the EPERM test, so a refused SIGTERM is logged as well as refused.
        if (sig == SIGTERM) {
            KV_LOG_WARN(kTarget, "Failed to send SIGTERM to process group {}: {}", pid_,
                        sent.error().kind() == KelvaneError::Kind::Io
                            ? utils::describe_errno(sent.error().io_code().value())
                            : sent.error().message());
        }
        if (is_errno(sent.error(), EPERM)) {
            // With the leader known to be gone, the refusal has to speak of the group rather than
            // of the process.
            why_not_ours_ = orphaned_ ? utils::kGroupNotOurs : utils::kNotOurs;
            return Seen::NotOurs;
        }
        if (sig == SIGKILL) {
            KV_LOG_WARN(kTarget, "Failed to SIGKILL process group {}: {}", pid_,
                        sent.error().message());
        }
        return Seen::Failed;
    }

    async::awaitable<Result<Seen>> look(Phase phase, int n, bool last) override {
        why_not_ours_ = utils::kNotOurs;
        // The grace watches the leader alone; members that outlive it are left to leftovers().
        if (phase == Phase::Grace) {
            KV_CO_TRY(utils::Presence presence, utils::process_exists(pid_));
            if (presence == utils::Presence::NotOurs) co_return Seen::NotOurs;
            if (presence == utils::Presence::Exists) co_return Seen::Alive;
            if (!last) {
                KV_LOG_DEBUG(kTarget, "Process group {} terminated gracefully after {} iterations",
                             pid_, n);
            }
            co_return Seen::Gone;
        }
        // Confirmation has two stages: first the leader must be gone or a zombie, then the rest of
        // the group. For an orphaned group the first stage passes as soon as a look finds no
        // leader.
        if (!leader_done_) {
            KV_CO_TRY(Seen leader, co_await look_at_leader(n));
            if (leader != Seen::Gone) co_return leader;
            leader_done_ = true;
        }
        KV_CO_TRY(utils::Presence group, utils::group_exists(pid_));
        if (group == utils::Presence::Gone) co_return Seen::Gone;
        // Zombies still belong to the group but have already exited, and another SIGKILL would
        // change nothing, so a group of zombies alone counts as gone.
        KV_CO_TRY(bool only_zombies, group_members_all_zombies(pid_));
        if (only_zombies) co_return Seen::Gone;
        // The repeat also reaches processes that joined the group after the first SIGKILL. Alive
        // is returned whatever this signal did; only a fresh look can report the group gone.
        ignore_error(utils::signal_group(pid_, SIGKILL),
                     "members left in the group are killed again");
        co_return Seen::Alive;
    }

    // Starts a second escalation on a new Group marked as orphaned. That one begins at Kill and
    // never enters Grace, so it cannot come back here.
    async::awaitable<Result<void>> leftovers() override {
        co_return co_await end_orphaned_group(pid_, timings_);
    }

    void before_kill() override {
        if (orphaned_) {
            KV_LOG_WARN(kTarget,
                        "Process group {} still has members after its leader exited, sending "
                        "SIGKILL",
                        pid_);
        } else {
            KV_LOG_WARN(kTarget, "Process group {} did not terminate gracefully, sending SIGKILL",
                        pid_);
        }
    }

    KelvaneError not_ours() const override { return signal_refusal(pid_, why_not_ours_); }

    // The cast drops fractions: a limit of 2500 ms is logged as 2 seconds, while the returned
    // error says "2.5s".
    void on_survived(std::chrono::nanoseconds waited) override {
        KV_LOG_WARN(kTarget,
                    "Process {} survived SIGKILL after {} seconds - may be in "
                    "zombie/uninterruptible state",
                    pid_, std::chrono::duration_cast<std::chrono::seconds>(waited).count());
    }

private:
    // Gone once the leader has gone or is a zombie.
    async::awaitable<Result<Seen>> look_at_leader(int n) {
        KV_CO_TRY(utils::Presence presence, utils::process_exists(pid_));
        if (presence == utils::Presence::NotOurs) co_return Seen::NotOurs;
        if (presence == utils::Presence::Gone) {
            KV_LOG_DEBUG(kTarget,
                         "Process {} confirmed dead and reaped after SIGKILL (iteration {})", pid_,
                         n);
            co_return Seen::Gone;
        }
        // An entry that is missing or cannot be read leaves this false, and the question then goes
        // to ps_reports_zombie as the second source.
        bool zombie = false;
        if (auto entry = utils::read_process(pid_); entry && *entry) zombie = (*entry)->zombie();
        if (!zombie) {
            auto executor = co_await boost::asio::this_coro::executor;
            zombie = co_await utils::ps_reports_zombie(executor, pid_);
        }
        if (!zombie) co_return Seen::Alive;
        KV_LOG_DEBUG(kTarget,
                     "Process {} is zombie (waiting to be reaped) - considered dead (iteration {})",
                     pid_, n);
        co_return Seen::Gone;
    }

    // Changes only the wording of the kill warning and of a refusal, not the signals or looks.
    bool orphaned_;
    StopTimings timings_;
    // Never cleared, so once the leader has ended, later looks go straight to the group.
    bool leader_done_ = false;
    std::string_view why_not_ours_ = utils::kNotOurs;
};

// One process that does not lead its group: signalled only while its pid still names the
// process that started at `start_ticks`.
class Lone final : public Target {
public:
    Lone(pid_t pid, std::uint64_t start_ticks) : Target(pid), start_ticks_(start_ticks) {}

    Result<Seen> signal(int sig) override {
        // Checked again before each signal, because the pid may have passed to another process
        // since the last look. If the check itself fails, the error ends the escalation and
        // nothing is sent.
        KV_TRY(bool running, still_running(pid_, start_ticks_));
        if (!running) return Seen::Gone;
        auto sent = utils::signal_process(pid_, sig);
        if (sent) return Seen::Sent;
        if (is_errno(sent.error(), ESRCH)) return Seen::Gone;
        if (is_errno(sent.error(), EPERM)) return Seen::NotOurs;
        // Unlike Group, which answers Failed and carries on, any other errno ends the escalation
        // here.
        return Unexpected(std::move(sent).error());
    }

    // Grace and Confirm ask the same question, so the phase is ignored. A pid that now names
    // another process reads as Gone, and the inherited leftovers() does nothing, since this
    // process leads no group.
    async::awaitable<Result<Seen>> look(Phase, int, bool) override {
        KV_CO_TRY(bool running, still_running(pid_, start_ticks_));
        co_return running ? Seen::Alive : Seen::Gone;
    }

    void before_kill() override {
        KV_LOG_WARN(kTarget, "Process {} did not terminate gracefully, sending SIGKILL", pid_);
    }

private:
    std::uint64_t start_ticks_;
};

}  // namespace

// `pid` must lead its group, because the value that signal_target returns for it is used as the
// group id.
async::awaitable<Result<void>> stop_group(std::string name, pid_t pid,
                                          std::chrono::nanoseconds grace, StopTimings timings) {
    KV_LOG_INFO(kTarget, "Stopping service '{}' (PID {}, PGID {}) with timeout {}", name, pid, pid,
                compact_duration(grace));
    KV_CO_TRY(pid_t pgid, signal_target(pid));
    Group group(pgid, false, timings);
    co_return co_await escalate(group, Phase::Term, grace, timings);
}

async::awaitable<Result<void>> stop_lone_process(std::string name, pid_t pid,
                                                 std::uint64_t start_ticks,
                                                 std::chrono::nanoseconds grace,
                                                 StopTimings timings) {
    KV_LOG_INFO(kTarget, "Stopping process {} of service '{}' with timeout {}", pid, name,
                compact_duration(grace));
    // Comes before the escalation, so a pid that signal_target rejects receives no signal.
    KV_CO_TRY(pid_t target, signal_target(pid));
    Lone lone(target, start_ticks);
    co_return co_await escalate(lone, Phase::Term, grace, timings);
}

// Succeeds without a signal when the group is gone or holds only zombies. Otherwise its members
// get SIGKILL with no SIGTERM from here.
async::awaitable<Result<void>> end_orphaned_group(pid_t pgid, StopTimings timings) {
    KV_CO_TRY(utils::Presence group, utils::group_exists(pgid));
    if (group == utils::Presence::Gone) co_return Result<void>{};
    if (group == utils::Presence::NotOurs) {
        co_return Unexpected(signal_refusal(pgid, utils::kGroupNotOurs));
    }
    KV_CO_TRY(bool only_zombies, group_members_all_zombies(pgid));
    if (only_zombies) co_return Result<void>{};
    Group orphaned(pgid, true, timings);
    // The zero grace is never used, since a start at Kill skips the Grace phase.
    co_return co_await escalate(orphaned, Phase::Kill, std::chrono::nanoseconds{0}, timings);
}

}  // namespace kelvane::reconciler
