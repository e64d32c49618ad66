/*
 * Starts the built executable with its output sent to files and watches it through a pidfd.
 * run_kelvane waits for the end and then reads both files, while a KelvaneProcess keeps the child
 * running and learns its port by rereading the stderr file. Both go through spawn_kelvane to start
 * and reap to collect the exit status. A child can be reaped only once, so KelvaneProcess stores
 * the result in status_, and a set status_ stops further signals and waits.
 */
#include "support/kelvane_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "support/file_text.hpp"

namespace kelvane::test {

namespace {

using std::chrono::milliseconds;

// The port must follow directly after this text, because start_line_port parses digits from the
// first character behind it.
constexpr std::string_view kStartLine = "Starting Kelvane API server on 127.0.0.1:";

// Each process its own pair of files, so that two under one root never mix their output.
struct OutputFiles {
    std::filesystem::path out;
    std::filesystem::path err;
};

OutputFiles next_output_files(const std::filesystem::path& root) {
    // Atomic, so that concurrent callers get different numbers; the first pair is numbered 1.
    static std::atomic<int> count{0};
    const auto n = std::to_string(++count);
    return {root / ("kelvane-" + n + ".stdout"), root / ("kelvane-" + n + ".stderr")};
}

base::UniqueFd create_output(const std::filesystem::path& path) {
    // Close-on-exec keeps other children from inheriting the file; this child gets it through
    // ChildFd instead.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) ADD_FAILURE() << "cannot create " << path << ": " << std::strerror(errno);
    return fd;
}

// Spawns kelvane and hands over its pid and pidfd: the waits below are synchronous.
utils::ReleasedChild spawn_kelvane(const std::filesystem::path& root,
                                   const std::vector<std::string>& args, const OutputFiles& files) {
    auto out = create_output(files.out);
    auto err = create_output(files.err);
    // Released at once below: the waits here are ours, whatever the handle would have done.
    utils::SpawnOptions options(utils::OnAbandon::Leave);
    options.program = kelvane_binary();
    options.args = args;
    // kelvane_data_dir and kelvane_cache_dir repeat the "data" and "cache" names used here, so a
    // change must be made in both places.
    options.env = {{"HOME", root.string()},
                   {"XDG_DATA_HOME", (root / "data").string()},
                   {"XDG_CACHE_HOME", (root / "cache").string()}};
    options.cwd = root;
    // These are borrowed descriptors: out and err keep the files open until spawn has returned.
    options.stdout_fd = utils::ChildFd::from(out.get());
    options.stderr_fd = utils::ChildFd::from(err.get());
    auto child = utils::spawn(options);
    if (!child) {
        ADD_FAILURE() << "cannot start " << options.program << ": " << child.error().message();
        // The empty result has no pidfd, which is how both callers recognise a failed start.
        return {};
    }
    return child->release();
}

// Waits at most `timeout` (none: for ever) for the process behind `pidfd` to end, then reaps it.
std::optional<utils::ExitStatus> reap(int pidfd, std::optional<milliseconds> timeout) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeout ? static_cast<int>(timeout->count()) : -1);
    } while (ready < 0 && errno == EINTR);
    // Nothing is reaped on this path, so the caller may still signal the process and call reap
    // again.
    if (ready <= 0) return std::nullopt;
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        ADD_FAILURE() << "waitid: " << std::strerror(errno);
        return std::nullopt;
    }
    if (info.si_code == CLD_EXITED) return utils::ExitStatus(utils::Exited{info.si_status});
    // With WEXITED alone, what remains is death by a signal, with or without a core dump, and
    // si_status then holds the signal number.
    return utils::ExitStatus(utils::Signaled{info.si_status});
}

// Signalling through the pidfd cannot hit another process that has been given the same pid.
bool pidfd_signal(int pidfd, int sig) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

// The port of the start line in `text`, or 0.
std::uint16_t start_line_port(std::string_view text) {
    auto at = text.find(kStartLine);
    if (at == std::string_view::npos) return 0;
    auto digits = text.substr(at + kStartLine.size());
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The space after the digits proves that the number is complete: "8080 " gives 8080, while a
    // half-written "80" gives 0 and is read again on the next poll. A value above 65535 sets ec.
    // When the digits end the text, *end is the terminator of the caller's std::string, so callers
    // must pass text that has one.
    if (ec != std::errc() || end == digits.data() || *end != ' ') return 0;
    return port;
}

// Polls until `done` holds, the process behind `pidfd` ends (it is not reaped here) or the time
// is up; returns `done`'s last value.
template <typename Done>
bool poll_until(Done&& done, int pidfd, milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // Checked after `done`, so the condition is tested at least once even with a zero timeout.
        if (std::chrono::steady_clock::now() >= until) return false;
        pollfd p{pidfd, POLLIN, 0};
        // This poll is also the 5 ms pause between tests. Once the process has ended, one last
        // test catches output written just before the exit.
        if (::poll(&p, 1, 5) > 0) return done();
    }
    return true;
}

}  // namespace

std::filesystem::path kelvane_binary() {
    return std::filesystem::path(KELVANE_BIN_DIR) / "kelvane";
}

std::filesystem::path kelvane_data_dir(const std::filesystem::path& root) {
    return root / "data" / "kelvane";
}

std::filesystem::path kelvane_cache_dir(const std::filesystem::path& root) {
    return root / "cache" / "kelvane";
}

KelvaneRun run_kelvane(const std::filesystem::path& root, const std::vector<std::string>& args,
                       milliseconds timeout) {
    const auto files = next_output_files(root);
    auto child = spawn_kelvane(root, args, files);
    KelvaneRun run;
    // The failure is already recorded, and the result keeps no status and empty texts.
    if (!child.pidfd) return run;
    run.status = reap(child.pidfd.get(), timeout);
    if (!run.status) {
        ADD_FAILURE() << "kelvane did not end within " << timeout.count() << " ms";
        pidfd_signal(child.pidfd.get(), SIGKILL);
        // The status is dropped on purpose, so that run.status stays none for a killed run. The
        // wait needs no limit after SIGKILL.
        reap(child.pidfd.get(), std::nullopt);
    }
    run.out = read_text(files.out);
    run.err = read_text(files.err);
    return run;
}

KelvaneProcess::KelvaneProcess(std::filesystem::path root, std::vector<std::string> extra_args,
                               milliseconds start_timeout)
    : root_(std::move(root)) {
    // Port 0 lets the system choose a free port, so the real one is known only from the start
    // line.
    std::vector<std::string> args = {"run", "--api-enabled", "--api-port", "0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    const auto files = next_output_files(root_);
    // Must be set before the polling below, which reads this file through stderr_text.
    stderr_path_ = files.err;
    auto child = spawn_kelvane(root_, args, files);
    pid_ = child.pid;
    pidfd_ = std::move(child.pidfd);
    if (!pidfd_) return;
    poll_until([&] { return (port_ = start_line_port(stderr_text())) != 0; }, pidfd_.get(),
               start_timeout);
    // A zero timeout collects only a process that has already ended; one that is merely slow keeps
    // running without a status.
    if (!started()) status_ = reap(pidfd_.get(), milliseconds(0));
}

KelvaneProcess::~KelvaneProcess() {
    if (!pidfd_ || status_) return;
    // If the signal cannot be sent, the wait is skipped and the group is killed at once.
    if (send_signal(SIGTERM) && wait_exit(std::chrono::seconds(20))) return;
    // Still in one piece: the process has not been reaped, so its pid still names its group.
    ::kill(-pid_, SIGKILL);
    status_ = reap(pidfd_.get(), std::nullopt);
}

std::string KelvaneProcess::stderr_text() const { return read_text(stderr_path_); }

bool KelvaneProcess::wait_for_stderr(std::string_view text, milliseconds timeout) const {
    if (!pidfd_) return false;
    // Also gives up early when the process ends without writing the text, leaving the reaping to
    // wait_exit.
    return poll_until([&] { return stderr_text().find(text) != std::string::npos; }, pidfd_.get(),
                      timeout);
}

bool KelvaneProcess::send_signal(int sig) {
    return pidfd_ && !status_ && pidfd_signal(pidfd_.get(), sig);
}

std::optional<utils::ExitStatus> KelvaneProcess::wait_exit(milliseconds timeout) {
    // After the first success, later calls return the stored status without waiting.
    if (!status_ && pidfd_) status_ = reap(pidfd_.get(), timeout);
    return status_;
}

}  // namespace kelvane::test
