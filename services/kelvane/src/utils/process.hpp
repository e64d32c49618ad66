// Child processes: spawning, waiting, signalling, pipes.
//
// A spawn is data plus one call. `SpawnOptions` says everything about the child (program, argv,
// environment, working directory, what its fds 0-2 are, process group, what happens when the
// handle is dropped); `spawn(options)` checks and converts every piece into C arrays first and
// then makes one posix_spawn(p) call. No code of ours runs between fork and exec: the child gets
// fds 0-2 only (closefrom(3)), an empty signal mask, default dispositions for every signal, its
// own process group whose id is its pid, and /dev/null as stdin unless the plan says otherwise.
//
//   KV_TRY(utils::Pipe out, utils::make_pipe());
//   utils::SpawnOptions o(utils::OnAbandon::Leave);   // a service: dropping the handle ends nothing
//   o.program = tree / "bin/server";
//   o.args = {"--port", "8080"};
//   o.env = {{"MODE", "prod"}};          // added to (or replacing in) this program's environment
//   o.cwd = data_dir / "services" / name;
//   o.stdout_fd = utils::ChildFd::from(out.write.get());
//   KV_TRY(utils::ChildProcess child, utils::spawn(o));
//   out.write.reset();                   // the child has its own copy now
//   KV_CO_TRY(utils::ExitStatus st, co_await child.wait(executor));   // in a coroutine
//
// Refused before anything starts (KelvaneError::Process): an empty program, a NUL character in
// the program, an argument, an environment name or value, or the working directory; an
// environment name that is empty or holds '='. A failure of the spawn itself (the program is
// missing, not executable, a directory, the working directory is missing) is KelvaneError::Io
// carrying the errno; `io_code().message()` is the system's text ("No such file or directory").
//
// Who reaps. A ChildProcess reaps its child only through wait(). What its destructor does with a
// child that was neither waited for nor released is chosen by `SpawnOptions::on_abandon`, which
// every caller names when it builds the options (there is no default: forgetting a child is
// either a kill or a decision to let it run, and the call says which):
//   - OnAbandon::Leave (binary services and their log relays): nothing. The child runs on.
//     Dropping the handle never ends a service; a service started by this run that ends later is
//     collected by whoever waits for it (the controller's reaper task, holding this object or the
//     ReleasedChild of release()); if no one does, it stays a zombie until this program exits and
//     init (or the nearest subreaper) adopts and reaps it.
//   - OnAbandon::KillGroup (command probes): SIGKILL to the child's whole process group, then the
//     child is reaped. The reap happens at once when the child is already gone, otherwise on a
//     short-lived background thread that waits for this child only (poll, then waitid), so a
//     destructor running on an io_context thread never blocks. Other members of the group are
//     not our children: they are reparented to init (or a subreaper), which reaps them.
// release() hands the pid and the pidfd over to the caller: from then on this object never
// signals, kills, waits for or reaps the process, whatever `on_abandon` says. The holder of the
// ReleasedChild reaps it with wait_for_exit() or, by dropping it, leaves it to init as above.
//
// Reaping works whatever the pidfd's file status flags are: an Asio wait leaves the pidfd's open
// file description O_NONBLOCK (its copy shares it), so a reap never relies on a blocking waitid()
// but waits for the pidfd to become readable first.
//
// Nothing here uses waitpid(-1) or a SIGCHLD handler: every wait names one child through its
// pidfd, so other modules' children are never reaped by accident. SIGCHLD must not be set to
// SIG_IGN anywhere in the program (the kernel would then reap children itself and wait() fails).
// A failure to open the pidfd right after the spawn kills and reaps the new child and reports
// the error: a child we could not wait for safely never runs on unseen.
//
// Thread-safety: spawn() and the free functions are safe from any thread. A ChildProcess is one
// owner's object: use it from one task at a time. spawn() reads this program's environment; the
// program never calls setenv()/putenv() after start-up.
//
// Cancellation: wait() suspends only in an Asio wait on the pidfd, which honours per-operation
// cancellation (e.g. a time bound through awaitable_operators); a cancelled wait reaps nothing
// and leaves the object as it was, so it can be waited for again or dropped.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "base/unique_fd.hpp"
#include "error/error.hpp"

namespace kelvane::utils {

// What one of the child's fds 0, 1 or 2 is.
class ChildFd {
public:
    enum class Kind { Inherit, Null, Fd };
    // The same descriptor as ours (if ours is closed, the child's is closed too).
    static ChildFd inherit() { return ChildFd(Kind::Inherit, -1); }
    // /dev/null, opened read-only for stdin and write-only for stdout and stderr.
    static ChildFd null() { return ChildFd(Kind::Null, -1); }
    // A copy of our descriptor `fd`, which the caller keeps owning (and closes after the spawn).
    static ChildFd from(int fd) { return ChildFd(Kind::Fd, fd); }

    Kind kind() const { return kind_; }
    int fd() const { return fd_; }

private:
    ChildFd(Kind kind, int fd) : kind_(kind), fd_(fd) {}
    Kind kind_;
    int fd_;
};

enum class OnAbandon {
    Leave,      // the destructor leaves the child alone (it runs on)
    KillGroup,  // the destructor SIGKILLs the child's process group and reaps the child
};

enum class EnvMode {
    InheritPlus,  // this program's whole environment, with `env` added (same name: replaced)
    Exactly,      // `env` alone
};

struct SpawnOptions {
    explicit SpawnOptions(OnAbandon abandon) : on_abandon(abandon) {}

    // The program. Without `search_path` it is executed as given (a relative path is resolved
    // from `cwd` when that is set, since the child changes directory first: pass absolute paths).
    std::filesystem::path program;
    // With `search_path`, a program without '/' is looked up in this program's PATH, as
    // posix_spawnp / execvp do; one with '/' is executed as given. No shell is ever involved.
    bool search_path = false;
    // argv[1..]; argv[0] is `arg0`, or the program as given when `arg0` is empty.
    std::vector<std::string> args;
    std::optional<std::string> arg0;
    EnvMode env_mode = EnvMode::InheritPlus;
    // In order; a later entry of the same name wins.
    std::vector<std::pair<std::string, std::string>> env;
    // Working directory of the child; none: ours.
    std::optional<std::filesystem::path> cwd;
    ChildFd stdin_fd = ChildFd::null();
    ChildFd stdout_fd = ChildFd::inherit();
    ChildFd stderr_fd = ChildFd::inherit();
    // A new process group with pgid = pid (so that signals to our group, such as a terminal's
    // interrupt, do not reach it, and the whole group can be signalled). Off only for tests.
    bool new_process_group = true;
    // What the ChildProcess's destructor does with a child neither waited for nor released.
    OnAbandon on_abandon;
};

struct Exited {
    int code;  // 0..255
    bool operator==(const Exited&) const = default;
};
struct Signaled {
    int signal;
    bool operator==(const Signaled&) const = default;
};

// How a child ended.
struct ExitStatus {
    std::variant<Exited, Signaled> value;

    ExitStatus(Exited e) : value(e) {}
    ExitStatus(Signaled s) : value(s) {}

    bool exited() const { return std::holds_alternative<Exited>(value); }
    // The exit code, or -1 when the child was ended by a signal (what command probes compare).
    int code_or_minus_one() const { return exited() ? std::get<Exited>(value).code : -1; }
    // "exited with code 3", "killed by signal 9 (SIGKILL)".
    std::string describe() const;

    bool operator==(const ExitStatus&) const = default;
};

// What release() hands over: the pid and the pidfd, which the holder alone may now use.
struct ReleasedChild {
    pid_t pid = -1;
    base::UniqueFd pidfd;
};

// Waits for the child behind `pidfd` (a child of this process) to end and reaps it:
// an Asio wait for the pidfd to become readable, then waitid(P_PIDFD) for this child only.
boost::asio::awaitable<Result<ExitStatus>> wait_for_exit(boost::asio::any_io_executor executor,
                                                         int pidfd);

class ChildProcess {
public:
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // See "Who reaps" above.
    ~ChildProcess();

    // The child's pid; -1 after release() or a move.
    pid_t pid() const { return pid_; }
    // UTC wall-clock time taken right after the spawn returned.
    base::UtcTime started_at() const { return started_at_; }
    bool own_group() const { return own_group_; }
    // Set once wait() has reaped the child.
    const std::optional<ExitStatus>& exit_status() const { return status_; }

    // Waits for the child to end and reaps it. The object must outlive the wait and must not be
    // moved during it. Fails when the child was already reaped or released.
    boost::asio::awaitable<Result<ExitStatus>> wait(boost::asio::any_io_executor executor);

    // Sends `sig` to the child's process group. Refused (KelvaneError::Process) when the child was
    // not spawned in its own group, was reaped (its pid may name another process now) or
    // released; a failed kill() is KelvaneError::Io with its errno.
    Result<void> kill_group(int sig);

    // Gives the process up: see "Who reaps". Empty when already reaped or released.
    ReleasedChild release();

private:
    friend Result<ChildProcess> spawn(const SpawnOptions& options);
    ChildProcess(pid_t pid, base::UniqueFd pidfd, bool own_group, OnAbandon on_abandon);
    void abandon();

    pid_t pid_ = -1;
    base::UniqueFd pidfd_;
    bool own_group_ = false;
    OnAbandon on_abandon_ = OnAbandon::Leave;
    base::UtcTime started_at_{};
    std::optional<ExitStatus> status_;
};

Result<ChildProcess> spawn(const SpawnOptions& options);

// A pipe, both ends close-on-exec.
struct Pipe {
    base::UniqueFd read;
    base::UniqueFd write;
};
Result<Pipe> make_pipe();

// Signals and liveness of processes that are not (or no longer) our ChildProcess: a process
// adopted from an instance record, or a process group.
//
// Refused targets (KelvaneError::Process, before any system call): pid or pgid 0 and 1 and
// anything below (kill() would address our own group or every process we may signal), this
// program's pid and this program's process group. A failed kill() is KelvaneError::Io carrying
// its errno (ESRCH: no such process or group; EPERM: exists but is not ours).
Result<void> signal_process(pid_t pid, int sig);
Result<void> signal_group(pid_t pgid, int sig);

enum class Presence {
    Exists,   // signal 0 succeeded (a zombie counts as existing)
    Gone,     // ESRCH
    NotOurs,  // EPERM: it exists, and we may not signal it
};
// The signal-0 probe; any errno but ESRCH and EPERM is KelvaneError::Io.
Result<Presence> process_exists(pid_t pid);
Result<Presence> group_exists(pid_t pgid);

// Refusal texts. Every refusal to signal a process, here and in the stop path of the reconciler,
// is composed by these, so one situation always reads the same:
//   refusal_text("process group", 7, "not a valid target")
//     -> "Refusing to signal process group 7: not a valid target"
std::string refusal_text(std::string_view what, long long id, std::string_view why);
// Why `id` can never be a target, or none: "not a valid target" (0, 1, below, or above the pid
// range), "it is this program" (our pid), "it is this program's process group" (our pgid).
std::optional<std::string_view> reserved_target(long long id);
// EPERM from a signal: the target exists and is not ours, which is a refusal, never a success.
inline constexpr std::string_view kNotOurs = "it exists and is not ours (EPERM)";
inline constexpr std::string_view kGroupNotOurs =
    "its process group exists and is not ours (EPERM)";

// "EPERM: Operation not permitted": the errno's symbolic name and the system's text.
std::string describe_errno(int err);

}  // namespace kelvane::utils
