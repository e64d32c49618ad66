/*
 * Starts real child processes from a small fixture program and checks, through /proc, pidfds and
 * wait calls, what spawning, waiting, signalling, releasing and dropping a child handle do. A
 * typical test builds options, often hands the child the write end of a pipe, closes its own copy,
 * reads the child's output and then drives a wait coroutine to its end on a private io_context.
 * The fixture class compares open descriptors and remaining children before and after each of its
 * tests, so a test must reap or hand over what it starts. Some tests change process-wide state
 * such as the signal mask, PATH, stdin or CPU affinity and put it back before going on.
 */
#include "utils/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
extern "C" {
#include <sys/pidfd.h>  // glibc 2.36's header lacks the C++ linkage guards
}
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "support/temp_dir.hpp"
#include "utils/spawn_helpers.hpp"

namespace kelvane::utils {
namespace {

namespace asio = boost::asio;
using test::fixture;
using test::open_fds;
using test::read_all;
using test::read_line;
using test::run_io;

// Every spawn test ends with the same descriptors open and no child of ours left.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { fds_before_ = open_fds(); }
    // Runs after the test body's locals are destroyed, so handles and descriptors held there are
    // already closed. Both checks poll because a dropped child is killed and reaped in the
    // background and may take a moment to vanish.
    void TearDown() override {
        EXPECT_TRUE(test::eventually([] { return test::no_children(); })) << "a child was left";
        EXPECT_TRUE(test::eventually([&] { return open_fds() == fds_before_; }))
            << "a descriptor leaked";
    }

    // Base options the tests adjust. KillGroup means that a failed ASSERT, which returns early and
    // drops the handle, still gets rid of a child that would otherwise hold on. The null stdout
    // keeps the child's output out of the test log unless a test plugs in a pipe.
    static SpawnOptions child(std::vector<std::string> args) {
        SpawnOptions o(OnAbandon::KillGroup);
        o.program = fixture("spawn_child");
        o.args = std::move(args);
        o.stdout_fd = ChildFd::null();
        return o;
    }

    std::set<int> fds_before_;
};

// Reads one field of /proc/<pid>/status. The colon is part of the match, so a name that is only
// the start of a longer field name does not match. For "SigBlk:\t0000" the search for the value
// starts at index 7, the tab, and the result starts at index 8. A process that is gone gives an
// unopened stream and so "<missing>".
std::string status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    }
    return "<missing>";
}

// The error_code overload returns an empty path on failure, so a vanished link shows as a failed
// comparison and not as an exception.
std::string link_of(const std::string& path) {
    std::error_code ec;
    return std::filesystem::read_symlink(path, ec).string();
}

// Blocks until the child ends and is reaped. Capturing by reference is fine here because run_io
// returns only after the coroutine has finished.
Result<ExitStatus> wait_child(ChildProcess& c) {
    return run_io([&](asio::any_io_executor ex) { return c.wait(ex); });
}

// Reaps a child that a test kept outside a ChildProcess.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A clean child: fds 0-2 only, its own group, empty mask, default dispositions, our cwd choice,
// /dev/null as stdin; even when we block and ignore signals and hold a descriptor that is not
// close-on-exec.
TEST_F(ProcessTest, ChildStartsClean) {
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // A blocked mask and ignored signals both survive fork and exec, so unless spawn resets them
    // the child would start with SIGUSR1 blocked and SIGUSR2 ignored.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    // The struct keyword is required: sigaction is also the name of a function, which hides the
    // type.
    struct sigaction ignore {
    }, old_action{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_action), 0);
    base::UniqueFd inheritable(::dup(STDERR_FILENO));  // no O_CLOEXEC on purpose
    kelvane::test::TempDir temp;
    const std::filesystem::path dir = temp.path();

    auto out = make_pipe();
    ASSERT_TRUE(out);
    SpawnOptions o = child({"hold"});
    o.cwd = dir;
    o.stdout_fd = ChildFd::from(out->write.get());
    auto c = spawn(o);
    // With our copy closed, a child that dies before writing gives end of file below instead of a
    // read that blocks forever.
    out->write.reset();
    // Restored before the first ASSERT on the result, so that a failed spawn cannot leave the
    // changed mask and disposition to later tests. The child has its own copies by now and is not
    // affected.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR2, &old_action, nullptr);
    inheritable.reset();
    ASSERT_TRUE(c) << c.error().message();
    // The line proves that the fixture program itself is running. Looking into /proc earlier could
    // show the state before exec.
    ASSERT_EQ(read_line(out->read.get()), "ready");

    const pid_t pid = c->pid();
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(open_fds(std::to_string(pid)), (std::set<int>{0, 1, 2}));
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_TRUE(c->own_group());
    // The field is a hexadecimal mask in which signal n is bit n-1. On x86 an inherited SIGUSR1
    // (10) would show as ...0200 here, and an ignored SIGUSR2 (12) as ...0800 in the next check.
    EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
    EXPECT_EQ(status_field(pid, "SigIgn"), "0000000000000000");
    // The kernel reports the resolved path, so the expected one must be canonical too in case the
    // temporary directory is reached through a symlink.
    EXPECT_EQ(link_of(proc + "/cwd"), std::filesystem::canonical(dir).string());
    EXPECT_EQ(link_of(proc + "/fd/0"), "/dev/null");
    // Both ends of a pipe have the same link text, "pipe:[inode]", so our read end identifies the
    // pipe the child writes to.
    EXPECT_EQ(link_of(proc + "/fd/1"), link_of("/proc/self/fd/" + std::to_string(out->read.get())));
    const auto now = std::chrono::system_clock::now();
    // The window is wide on purpose: it tolerates a slow machine but still catches a time taken
    // from the wrong clock or in the wrong unit.
    EXPECT_LE(c->started_at(), now);
    EXPECT_GT(c->started_at(), now - std::chrono::seconds(60));

    ASSERT_TRUE(c->kill_group(SIGKILL));
    auto st = wait_child(*c);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(*st, ExitStatus(Signaled{9}));
    EXPECT_EQ(st->describe(), "killed by signal 9 (SIGKILL)");
    EXPECT_EQ(st->code_or_minus_one(), -1);
    // The handle keeps the status after the wait, so it can be asked for again without another
    // wait.
    EXPECT_EQ(c->exit_status(), std::optional<ExitStatus>(Signaled{9}));
}

TEST_F(ProcessTest, WaitReturnsExitCode) {
    struct Case {
        int code;
        const char* text;
    };
    // An exit code has eight bits, so 0 and 255 are the ends of the range; 3 is an ordinary
    // failure.
    for (const Case& k : {Case{3, "exited with code 3"}, Case{0, "exited with code 0"},
                          Case{255, "exited with code 255"}}) {
        SCOPED_TRACE(k.code);
        auto c = spawn(child({"exit", std::to_string(k.code)}));
        ASSERT_TRUE(c) << c.error().message();
        auto st = wait_child(*c);
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(*st, ExitStatus(Exited{k.code}));
        EXPECT_EQ(st->describe(), k.text);
        EXPECT_EQ(st->code_or_minus_one(), k.code);
        // Reaped: no second wait, and no signal to an id that may be reused.
        auto again = wait_child(*c);
        ASSERT_FALSE(again);
        // After reaping, the handle still reports the old pid, which the messages name. After
        // release() it reports -1 instead.
        EXPECT_EQ(again.error().message(), "Process error: Process " + std::to_string(c->pid()) +
                                               " was already reaped or released");
        auto kill = c->kill_group(SIGTERM);
        ASSERT_FALSE(kill);
        EXPECT_EQ(kill.error().message(), "Process error: Refusing to signal process group " +
                                              std::to_string(c->pid()) +
                                              ": the process was reaped or released");
    }
}

TEST_F(ProcessTest, RefusedBeforeAnythingStarts) {
    struct Case {
        const char* what;
        void (*change)(SpawnOptions&);
        const char* message;
    };
    // Each entry spoils one thing in otherwise valid options. Strings with a NUL are built with an
    // explicit length, as a plain literal would stop at the NUL. Argument 0 is argv[0], so after
    // "exit" (1) and "0" (2) the pushed argument is number 3.
    const Case cases[] = {
        {"NUL in an argument", [](SpawnOptions& o) { o.args.push_back(std::string("a\0b", 3)); },
         "Process error: Argument 3 holds a NUL character"},
        {"NUL in argv[0]", [](SpawnOptions& o) { o.arg0 = std::string("x\0", 2); },
         "Process error: Argument 0 holds a NUL character"},
        {"NUL in the program",
         [](SpawnOptions& o) { o.program = std::string(fixture("spawn_child") + '\0' + "x"); },
         "Process error: Program path holds a NUL character"},
        {"empty program", [](SpawnOptions& o) { o.program.clear(); },
         "Process error: Cannot spawn an empty program path"},
        {"NUL in an env value",
         [](SpawnOptions& o) { o.env.emplace_back("TOKEN", std::string("s\0t", 3)); },
         "Process error: Environment variable 'TOKEN' holds a NUL character"},
        {"'=' in an env name", [](SpawnOptions& o) { o.env.emplace_back("A=B", "c"); },
         "Process error: Environment variable name is empty or holds '=' or a NUL character"},
        {"empty env name", [](SpawnOptions& o) { o.env.emplace_back("", "c"); },
         "Process error: Environment variable name is empty or holds '=' or a NUL character"},
        {"NUL in the cwd", [](SpawnOptions& o) { o.cwd = std::string("/tmp\0x", 6); },
         "Process error: Working directory is empty or holds a NUL character"},
        {"negative fd", [](SpawnOptions& o) { o.stdout_fd = ChildFd::from(-1); },
         "Process error: Invalid descriptor -1 in the descriptor plan"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SpawnOptions o = child({"exit", "0"});
        k.change(o);
        auto c = spawn(o);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message(), k.message);
        // Checked at once, without polling: a refused plan must leave not even a zombie behind.
        EXPECT_TRUE(test::no_children());
    }
}

TEST_F(ProcessTest, SpawnFailuresCarryTheSystemError) {
    const auto dir = std::filesystem::path(KELVANE_FIXTURE_DIR);
    struct Case {
        const char* what;
        SpawnOptions options;
        int err;
    };
    SpawnOptions missing = child({});
    missing.program = dir / "no-such-program";
    SpawnOptions directory = child({});
    directory.program = dir;
    SpawnOptions bad_cwd = child({"exit", "0"});
    bad_cwd.cwd = dir / "no-such-dir";
    SpawnOptions bad_fd = child({"exit", "0"});
    // A non-negative number passes the plan's check for invalid descriptors, so the error must
    // come from the system when the closed descriptor is used.
    bad_fd.stdout_fd = ChildFd::from(987);
    for (const Case& k : {Case{"missing program", missing, ENOENT},
                          Case{"program is a directory", directory, EACCES},
                          Case{"missing working directory", bad_cwd, ENOENT},
                          Case{"closed descriptor in the plan", bad_fd, EBADF}}) {
        SCOPED_TRACE(k.what);
        auto c = spawn(k.options);
        ASSERT_FALSE(c);
        // These are Io errors carrying an errno, unlike refused options, whose text starts with
        // "Process error".
        EXPECT_EQ(c.error().kind(), KelvaneError::Kind::Io);
        EXPECT_EQ(c.error().io_code().value(), k.err) << c.error().message();
        // If a child was forked before the failure, spawn must have reaped it by the time it
        // returns.
        EXPECT_TRUE(test::no_children());
    }
}

TEST_F(ProcessTest, ArgumentsAndEnvironment) {
    ASSERT_EQ(::setenv("KELVANE_TEST_INHERITED", "yes", 1), 0);
    struct Case {
        const char* what;
        EnvMode mode;
        std::vector<std::string> args;
        std::string expected;
    };
    const std::string prog = fixture("spawn_child");
    // The fixture prints one item per line, argv[0] first, so the last, empty argument shows as
    // the empty line at the end. The shell characters must come back untouched, which shows that
    // no shell is involved.
    const Case cases[] = {
        {"arguments pass unchanged",
         EnvMode::InheritPlus,
         {"print-args", "two words", "$HOME;|*", ""},
         prog + "\nprint-args\ntwo words\n$HOME;|*\n\n"},
        {"inherited plus additions, an addition replaces",
         EnvMode::InheritPlus,
         {"print-env", "PATH", "EXTRA", "KELVANE_TEST_INHERITED"},
         "PATH=/nowhere\nEXTRA=2\nKELVANE_TEST_INHERITED=yes\n"},
        {"exactly the list",
         EnvMode::Exactly,
         {"print-env", "PATH", "EXTRA", "KELVANE_TEST_INHERITED"},
         "PATH=/nowhere\nEXTRA=2\nKELVANE_TEST_INHERITED unset\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto out = make_pipe();
        ASSERT_TRUE(out);
        SpawnOptions o = child(k.args);
        o.env_mode = k.mode;
        // EXTRA is given twice and the later value, 2, must win. PATH replaces the inherited one,
        // yet the child still starts because its program is given as a full path.
        o.env = {{"PATH", "/nowhere"}, {"EXTRA", "1"}, {"EXTRA", "2"}};
        o.stdout_fd = ChildFd::from(out->write.get());
        auto c = spawn(o);
        // Needed before read_all: while we hold a write end ourselves, the pipe never reaches end
        // of file and the read would hang.
        out->write.reset();
        ASSERT_TRUE(c) << c.error().message();
        EXPECT_EQ(read_all(out->read.get()), k.expected);
        EXPECT_EQ(wait_child(*c), ExitStatus(Exited{0}));
    }
    ::unsetenv("KELVANE_TEST_INHERITED");
}

// A plan whose source is one of our own fds 0-2 must survive the set-up of the child's 0-2.
TEST_F(ProcessTest, PlanSourceBelowThree) {
    auto out = make_pipe();
    ASSERT_TRUE(out);
    // The copy of the real stdin gets a number of 3 or more, clear of the standard descriptors,
    // and is close-on-exec.
    base::UniqueFd saved_stdin(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    ASSERT_TRUE(saved_stdin);
    // From here our fd 0 is the pipe's write end. Once the original is reset it is our only one,
    // so putting stdin back after the spawn also closes it and lets read_all finish.
    ASSERT_EQ(::dup2(out->write.get(), STDIN_FILENO), STDIN_FILENO);
    out->write.reset();
    SpawnOptions o = child({"print-args", "via fd 0"});
    o.arg0 = "first";
    // If /dev/null were put on fd 0 before fd 0 was copied to fd 1, the output would go to
    // /dev/null and the text read below would be empty.
    o.stdout_fd = ChildFd::from(STDIN_FILENO);  // stdin becomes /dev/null in the same plan
    auto c = spawn(o);
    ::dup2(saved_stdin.get(), STDIN_FILENO);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(read_all(out->read.get()), "first\nprint-args\nvia fd 0\n");
    EXPECT_EQ(wait_child(*c), ExitStatus(Exited{0}));
}

TEST_F(ProcessTest, SearchPathFindsAProgramByName) {
    const char* old = ::getenv("PATH");
    // Copied into a string because the setenv call may invalidate the pointer getenv returned.
    const std::string saved = old != nullptr ? old : "";
    ::setenv("PATH", (std::string("/nonexistent:") + KELVANE_FIXTURE_DIR).c_str(), 1);
    SpawnOptions o = child({"exit", "7"});
    // A bare name without a slash. The first PATH entry does not exist, so the search has to go on
    // to the second.
    o.program = "spawn_child";
    o.search_path = true;
    auto found = spawn(o);
    // Without the search the same name is a path relative to the current directory, hence ENOENT.
    // Both results are checked only after PATH is back.
    o.search_path = false;
    auto not_searched = spawn(o);
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(wait_child(*found), ExitStatus(Exited{7}));
    ASSERT_FALSE(not_searched);
    EXPECT_EQ(not_searched.error().io_code().value(), ENOENT);
}

// A wait bounded by a timer is cancelled without reaping; the child can be waited for again.
TEST_F(ProcessTest, CancelledWaitLeavesTheChildWaitable) {
    auto c = spawn(child({"hold"}));
    ASSERT_TRUE(c) << c.error().message();
    const bool timer_won = run_io([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(ex, std::chrono::milliseconds(20));
        // The operator runs both and cancels the loser when one completes. The variant's index
        // tells which won: 0 for the wait, 1 for the timer. The child holds on until signalled, so
        // the timer is expected to win.
        auto r = co_await (c->wait(ex) || timer.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
    });
    EXPECT_TRUE(timer_won);
    // No stored status means the cancelled wait did not consume the child's exit, which the last
    // wait of this test still needs.
    EXPECT_FALSE(c->exit_status());
    EXPECT_EQ(process_exists(c->pid()), Presence::Exists);
    ASSERT_TRUE(c->kill_group(SIGTERM));
    EXPECT_EQ(wait_child(*c), ExitStatus(Signaled{SIGTERM}));
}

// A group leader's handle, the pid of a second process in its group, and the pipe's read end,
// which stays open as long as this object does.
struct GroupChild {
    ChildProcess process;
    pid_t grandchild;
    base::UniqueFd out;
};

// Returns once the leader has reported the other member: "ready 1234" gives 1234 from index 6. The
// checks are EXPECT because ASSERT needs a function returning void.
GroupChild spawn_group(OnAbandon policy) {
    auto out = make_pipe();
    EXPECT_TRUE(out);
    SpawnOptions o(policy);
    o.program = fixture("spawn_child");
    o.args = {"hold-group"};
    o.stdout_fd = ChildFd::from(out->write.get());
    auto c = spawn(o);
    out->write.reset();
    EXPECT_TRUE(c) << c.error().message();
    const std::string line = read_line(out->read.get());
    EXPECT_EQ(line.rfind("ready ", 0), 0u) << line;
    return GroupChild{std::move(*c), std::stoi(line.substr(6)), std::move(out->read)};
}

// A pidfd becomes readable when its process terminates, even while it is still a zombie, and this
// also works for processes that are not our children. A timeout of 0 asks about this moment only;
// a timeout or a poll error counts as not ended.
bool ended(int pidfd, int timeout_ms) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

// Still a child of ours, not yet reaped (running or zombie).
bool unreaped(int pidfd) {
    // With WNOHANG the call returns 0 both for a running child and for a zombie, and WNOWAIT
    // leaves the zombie in place. Once the child has been reaped it fails with ECHILD.
    siginfo_t info{};
    return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                    WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST_F(ProcessTest, AbandonedKillGroupChildIsKilledWithItsGroupAndReaped) {
    GroupChild g = spawn_group(OnAbandon::KillGroup);
    // Opened before the handle is dropped: a pidfd keeps meaning the same process, while a bare
    // pid could be reused after the reaping.
    base::UniqueFd leader(::pidfd_open(g.process.pid(), 0));
    base::UniqueFd member(::pidfd_open(g.grandchild, 0));
    ASSERT_TRUE(leader && member);
    ASSERT_EQ(::getpgid(g.grandchild), g.process.pid());
    { ChildProcess dropped = std::move(g.process); }
    EXPECT_TRUE(ended(member.get(), 10'000)) << "the group member survived";
    EXPECT_TRUE(ended(leader.get(), 10'000)) << "the leader survived";
    // Asked only of the leader, since the grandchild is not our child and we could not reap it.
    EXPECT_TRUE(test::eventually([&] { return !unreaped(leader.get()); })) << "not reaped";
}

// Pins the calling thread (and the threads it starts) to one CPU for the scope: the reaper
// thread and the child then take turns in the order that used to lose the child.
class OneCpu {
public:
    OneCpu() {
        had_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        // Takes the lowest CPU this thread may already use, since CPU 0 may be outside the allowed
        // set. With CPUs 2 and 3 allowed it picks 2.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (had_ && CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        pinned_ = had_ && ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneCpu() {
        // Restores the saved set only if the change was made, so before_ is known to hold a real
        // set.
        if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
    }
    bool pinned() const { return pinned_; }

private:
    cpu_set_t before_{};
    bool had_ = false;
    bool pinned_ = false;
};

// A wait that was cut short leaves the pidfd non-blocking (Asio set O_NONBLOCK on its copy,
// which shares the open file description); the abandoned child must still be reaped.
TEST_F(ProcessTest, AbandonedAfterACancelledWaitIsReapedOnOneCpu) {
    OneCpu pin;
    ASSERT_TRUE(pin.pinned());
    // Repeated because the outcome depends on how threads and child are scheduled.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto options = child({"hold"});
        options.on_abandon = OnAbandon::KillGroup;
        auto c = spawn(options);
        ASSERT_TRUE(c) << c.error().message();
        // A pidfd opened separately has its own open file description, so flags set on the
        // handle's one do not reach it, and it outlives the handle.
        base::UniqueFd observer(::pidfd_open(c->pid(), 0));
        ASSERT_TRUE(observer);
        // The result is ignored: the call is only there to start a wait and have the timer cut it
        // short.
        run_io([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(ex, std::chrono::milliseconds(1));
            auto r = co_await (c->wait(ex) || timer.async_wait(asio::use_awaitable));
            co_return r.index() == 1;
        });
        { ChildProcess dropped = std::move(*c); }
        EXPECT_TRUE(ended(observer.get(), 10'000)) << "the child survived";
        EXPECT_TRUE(test::eventually([&] { return !unreaped(observer.get()); })) << "left a zombie";
    }
}

// Whatever the pidfd's flags, a wait waits for the end and reaps.
TEST_F(ProcessTest, WaitForExitOnANonBlockingPidfdWaitsAndReaps) {
    OneCpu pin;
    for (const bool non_blocking : {false, true}) {
        SCOPED_TRACE(non_blocking);
        auto c = spawn(child({"hold"}));
        ASSERT_TRUE(c) << c.error().message();
        const pid_t pid = c->pid();
        // The handle no longer owns the child, so only the wait below ends this child's life as a
        // zombie.
        ReleasedChild released = c->release();
        if (non_blocking) {
            const int flags = ::fcntl(released.pidfd.get(), F_GETFL);
            ASSERT_EQ(::fcntl(released.pidfd.get(), F_SETFL, flags | O_NONBLOCK), 0);
        }
        auto st = run_io([&](asio::any_io_executor ex) -> asio::awaitable<Result<ExitStatus>> {
            // The end comes only after the wait has begun.
            asio::post(ex, [pid] { ::kill(pid, SIGTERM); });
            co_return co_await wait_for_exit(ex, released.pidfd.get());
        });
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(*st, ExitStatus(Signaled{SIGTERM}));
        // No polling here: wait_for_exit has to reap the child itself before it returns.
        EXPECT_FALSE(unreaped(released.pidfd.get()));
    }
}

TEST_F(ProcessTest, AbandonedLeaveChildRunsOn) {
    GroupChild g = spawn_group(OnAbandon::Leave);
    const pid_t pid = g.process.pid();
    base::UniqueFd leader(::pidfd_open(pid, 0));
    ASSERT_TRUE(leader);
    { ChildProcess dropped = std::move(g.process); }
    EXPECT_FALSE(ended(leader.get(), 0));
    EXPECT_EQ(group_exists(pid), Presence::Exists);
    ASSERT_TRUE(signal_group(pid, SIGKILL));
    // Dropping the handle left the child to us, so the test must reap it or TearDown would find
    // it.
    kill_and_reap(pid);
    base::UniqueFd member(::pidfd_open(g.grandchild, 0));
    // pidfd_open fails when the member is already gone, so a missing descriptor also counts as
    // ended.
    EXPECT_TRUE(!member || ended(member.get(), 10'000));
}

TEST_F(ProcessTest, ReleasedChildIsNeitherKilledNorReapedByTheHandle) {
    GroupChild g = spawn_group(OnAbandon::KillGroup);
    const pid_t pid = g.process.pid();
    ReleasedChild released = g.process.release();
    EXPECT_EQ(released.pid, pid);
    // A released handle forgets the pid, so a later kill_group cannot reach the process and is
    // refused with -1 in the message.
    EXPECT_EQ(g.process.pid(), -1);
    auto refused = g.process.kill_group(SIGKILL);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Process error: Refusing to signal process group -1: the process was reaped or "
              "released");
    { ChildProcess dropped = std::move(g.process); }
    EXPECT_FALSE(ended(released.pidfd.get(), 0));
    EXPECT_EQ(process_exists(pid), Presence::Exists);

    // The holder of the released child reaps it.
    ASSERT_TRUE(signal_group(pid, SIGTERM));
    auto st =
        run_io([&](asio::any_io_executor ex) { return wait_for_exit(ex, released.pidfd.get()); });
    EXPECT_EQ(st, ExitStatus(Signaled{SIGTERM}));
    base::UniqueFd member(::pidfd_open(g.grandchild, 0));
    EXPECT_TRUE(!member || ended(member.get(), 10'000));
}

TEST_F(ProcessTest, SignalHelpersRefuseTargetsThatAreNotServices) {
    const pid_t self = ::getpid();
    const pid_t group = ::getpgrp();
    struct Case {
        pid_t id;
        std::string why;
    };
    // Passed on to kill(), such ids would mean something else: 0 is the caller's own group, and
    // group 1, negated, would address every process we may signal. The last entry depends on how
    // the tests were started, as this program may or may not lead its own group.
    const Case cases[] = {
        {0, "not a valid target"},
        {1, "not a valid target"},
        {-7, "not a valid target"},
        {self, "it is this program"},
        {group, group == self ? "it is this program" : "it is this program's process group"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        const std::string id = std::to_string(k.id);
        // Signal 0 only probes, so nothing would be delivered even if a refusal failed to happen.
        EXPECT_EQ(signal_group(k.id, 0).error().message(),
                  "Process error: Refusing to signal process group " + id + ": " + k.why);
        EXPECT_EQ(signal_process(k.id, 0).error().message(),
                  "Process error: Refusing to signal process " + id + ": " + k.why);
        EXPECT_EQ(process_exists(k.id).error().message(),
                  "Process error: Refusing to signal process " + id + ": " + k.why);
        EXPECT_EQ(group_exists(k.id).error().message(),
                  "Process error: Refusing to signal process group " + id + ": " + k.why);
    }
}

TEST_F(ProcessTest, PresenceOfOursGoneAndNotOurs) {
    auto c = spawn(child({"hold"}));
    ASSERT_TRUE(c) << c.error().message();
    const pid_t pid = c->pid();
    EXPECT_EQ(process_exists(pid), Presence::Exists);
    EXPECT_EQ(group_exists(pid), Presence::Exists);

    // Only root can change to another user, so the NotOurs case is skipped otherwise.
    if (::geteuid() == 0) {
        // A probe from an unprivileged process sees our child as existing and not its own.
        const pid_t prober = ::fork();
        if (prober == 0) {
            // The group goes first, because after setuid the process may no longer change it. The
            // child leaves through _exit so that it does not run the test program's exit handlers
            // or flush its buffers a second time. Code 10 means the change of user failed, 11 a
            // wrong answer.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
            auto p = process_exists(pid);
            auto g = group_exists(pid);
            auto s = signal_group(pid, SIGKILL);
            const bool ok = p == Presence::NotOurs && g == Presence::NotOurs && !s &&
                            s.error().io_code().value() == EPERM;
            ::_exit(ok ? 0 : 11);
        }
        int status = 0;
        // Waits for the prober by pid, so the held child's exit status is left alone.
        ASSERT_EQ(::waitpid(prober, &status, 0), prober);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    ASSERT_TRUE(c->kill_group(SIGKILL));
    EXPECT_EQ(wait_child(*c), ExitStatus(Signaled{9}));
    // Holds only after the wait: a zombie keeps its pid and its group in existence until it is
    // reaped.
    EXPECT_EQ(process_exists(pid), Presence::Gone);
    EXPECT_EQ(group_exists(pid), Presence::Gone);
    auto gone = signal_group(pid, SIGTERM);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().io_code().value(), ESRCH);
}

TEST(ProcessText, DescribeErrnoAndSignals) {
    EXPECT_EQ(describe_errno(EPERM), "EPERM: Operation not permitted");
    EXPECT_EQ(describe_errno(ESRCH), "ESRCH: No such process");
    EXPECT_EQ(ExitStatus(Signaled{15}).describe(), "killed by signal 15 (SIGTERM)");
}

TEST(Pipe, BothEndsAreCloseOnExec) {
    auto p = make_pipe();
    ASSERT_TRUE(p);
    // The flag keeps a program started elsewhere in this process from inheriting an end. An
    // inherited write end would hold back end of file for the reader.
    EXPECT_EQ(::fcntl(p->read.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(p->write.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

}  // namespace
}  // namespace kelvane::utils
