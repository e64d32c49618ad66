#include "utils/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string.h>
extern "C" {
#include <sys/pidfd.h>  // glibc 2.36's header lacks the C++ linkage guards
}
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace kelvane::utils {

namespace asio = boost::asio;

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Result<void> check_options(const SpawnOptions& o) {
    auto refuse = [](std::string text) {
        return Unexpected(KelvaneError::process(std::move(text)));
    };
    if (o.program.empty()) return refuse("Cannot spawn an empty program path");
    if (has_nul(o.program.native())) return refuse("Program path holds a NUL character");
    if (o.arg0 && has_nul(*o.arg0)) return refuse("Argument 0 holds a NUL character");
    for (std::size_t i = 0; i < o.args.size(); ++i) {
        if (has_nul(o.args[i]))
            return refuse(fmt::format("Argument {} holds a NUL character", i + 1));
    }
    for (const auto& [name, value] : o.env) {
        if (name.empty() || has_nul(name) || name.find('=') != std::string::npos) {
            return refuse("Environment variable name is empty or holds '=' or a NUL character");
        }
        if (has_nul(value)) {
            return refuse(fmt::format("Environment variable '{}' holds a NUL character", name));
        }
    }
    if (o.cwd && (o.cwd->empty() || has_nul(o.cwd->native()))) {
        return refuse("Working directory is empty or holds a NUL character");
    }
    for (const ChildFd* fd : {&o.stdin_fd, &o.stdout_fd, &o.stderr_fd}) {
        if (fd->kind() == ChildFd::Kind::Fd && fd->fd() < 0) {
            return refuse(fmt::format("Invalid descriptor {} in the descriptor plan", fd->fd()));
        }
    }
    return {};
}

// "NAME=VALUE" strings of the child's environment.
std::vector<std::string> build_environment(const SpawnOptions& o) {
    std::vector<std::string> out;
    std::unordered_map<std::string, std::size_t> index;  // name -> position in `out`
    auto put = [&](std::string_view name, std::string entry) {
        auto [it, fresh] = index.try_emplace(std::string(name), out.size());
        if (fresh) {
            out.push_back(std::move(entry));
        } else {
            out[it->second] = std::move(entry);
        }
    };
    if (o.env_mode == EnvMode::InheritPlus && environ != nullptr) {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view entry(*e);
            put(entry.substr(0, entry.find('=')), std::string(entry));
        }
    }
    for (const auto& [name, value] : o.env) put(name, name + "=" + value);
    return out;
}

std::vector<char*> c_array(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// posix_spawn attribute and file-action objects, destroyed whatever happens.
struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

Result<void> check_rc(int rc) {
    if (rc != 0) return Unexpected(KelvaneError::io_errno(rc));
    return {};
}

ExitStatus status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return Exited{info.si_status};
    return Signaled{info.si_status};
}

// waitid(P_PIDFD) without blocking: the status when the child has ended, none while it runs.
// A pidfd whose open file description is non-blocking (Asio sets O_NONBLOCK on the copy it
// watches, and a copy shares the flags) makes the kernel answer EAGAIN for a running child
// instead of an empty result: that is "still running" too, never a failure.
Result<std::optional<ExitStatus>> try_reap(int pidfd) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                     WEXITED | WNOHANG) == 0) {
            if (info.si_pid == 0) return std::optional<ExitStatus>{};
            return std::optional<ExitStatus>{status_of(info)};
        }
        if (errno == EAGAIN) return std::optional<ExitStatus>{};
        if (errno != EINTR) return Unexpected(KelvaneError::io_errno(errno));
    }
}

// Blocks until the child has ended, then reaps it. The wait is poll() for readability, which
// blocks whatever the descriptor's flags are; a blocking waitid() would return EAGAIN at once on
// a pidfd that was ever watched by Asio and leave the child a zombie.
void blocking_reap(int pidfd) {
    for (;;) {
        auto reaped = try_reap(pidfd);
        if (!reaped || *reaped) return;
        pollfd p{pidfd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    }
}

Result<void> check_target(pid_t id, std::string_view what) {
    if (auto why = reserved_target(id)) {
        return Unexpected(KelvaneError::process(refusal_text(what, id, *why)));
    }
    return {};
}

Result<void> send(pid_t target, int sig) {
    if (::kill(target, sig) != 0) return Unexpected(KelvaneError::io_errno(errno));
    return {};
}

Result<Presence> presence(pid_t target) {
    if (::kill(target, 0) == 0) return Presence::Exists;
    if (errno == ESRCH) return Presence::Gone;
    if (errno == EPERM) return Presence::NotOurs;
    return Unexpected(KelvaneError::io_errno(errno));
}

}  // namespace

std::string ExitStatus::describe() const {
    if (const auto* e = std::get_if<Exited>(&value))
        return fmt::format("exited with code {}", e->code);
    const int sig = std::get<Signaled>(value).signal;
    if (const char* abbrev = ::sigabbrev_np(sig)) {
        return fmt::format("killed by signal {} (SIG{})", sig, abbrev);
    }
    return fmt::format("killed by signal {}", sig);
}

asio::awaitable<Result<ExitStatus>> wait_for_exit(asio::any_io_executor executor, int pidfd) {
    // Asio owns (and closes) the descriptor it watches, so it gets a copy of the pidfd.
    const int watch_fd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
    if (watch_fd < 0) co_return Unexpected(KelvaneError::io_errno(errno));
    asio::posix::stream_descriptor watch(executor);
    boost::system::error_code ec;
    watch.assign(watch_fd, ec);
    if (ec) {
        ::close(watch_fd);
        co_return Unexpected(KelvaneError::io(ec));
    }
    for (;;) {
        KV_CO_TRY(std::optional<ExitStatus> status, try_reap(pidfd));
        if (status) co_return *status;
        auto [wait_ec] = co_await watch.async_wait(asio::posix::descriptor_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
        if (wait_ec) co_return Unexpected(KelvaneError::io(wait_ec));
    }
}

ChildProcess::ChildProcess(pid_t pid, base::UniqueFd pidfd, bool own_group, OnAbandon on_abandon)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      own_group_(own_group),
      on_abandon_(on_abandon),
      started_at_(base::now_utc()) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      own_group_(other.own_group_),
      on_abandon_(other.on_abandon_),
      started_at_(other.started_at_),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        abandon();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        own_group_ = other.own_group_;
        on_abandon_ = other.on_abandon_;
        started_at_ = other.started_at_;
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { abandon(); }

void ChildProcess::abandon() {
    if (!pidfd_ || on_abandon_ == OnAbandon::Leave) {
        pidfd_.reset();
        return;
    }
    // The child is not reaped (that would have closed the pidfd), so its pid, and the pgid it
    // leads, still name it: the signal cannot hit a process that reused the id.
    if (own_group_) {
        ::kill(-pid_, SIGKILL);
    } else {
        ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
    }
    auto reaped = try_reap(pidfd_.get());
    if (!reaped || *reaped) {
        pidfd_.reset();
        return;
    }
    const int fd = pidfd_.get();
    try {
        std::thread([fd] {
            blocking_reap(fd);
            ::close(fd);
        }).detach();
        pidfd_.release();  // the thread closes it
    } catch (const std::system_error&) {
        // No thread to be had: the child has SIGKILL pending, so this wait is short.
        blocking_reap(fd);
        pidfd_.reset();
    }
}

asio::awaitable<Result<ExitStatus>> ChildProcess::wait(asio::any_io_executor executor) {
    if (!pidfd_) {
        co_return Unexpected(
            KelvaneError::process(fmt::format("Process {} was already reaped or released", pid_)));
    }
    KV_CO_TRY(ExitStatus status, co_await wait_for_exit(std::move(executor), pidfd_.get()));
    status_ = status;
    pidfd_.reset();
    co_return status;
}

Result<void> ChildProcess::kill_group(int sig) {
    if (!pidfd_) {
        return Unexpected(KelvaneError::process(
            refusal_text("process group", pid_, "the process was reaped or released")));
    }
    if (!own_group_) {
        return Unexpected(KelvaneError::process(
            refusal_text("process group", pid_, "the process does not lead a group")));
    }
    return send(-pid_, sig);
}

ReleasedChild ChildProcess::release() {
    if (!pidfd_) return {};
    return ReleasedChild{std::exchange(pid_, -1), std::move(pidfd_)};
}

Result<ChildProcess> spawn(const SpawnOptions& o) {
    KV_TRY_VOID(check_options(o));

    // Every C array is made before the spawn.
    std::vector<std::string> argv_strings;
    argv_strings.reserve(o.args.size() + 1);
    argv_strings.push_back(o.arg0 ? *o.arg0 : o.program.string());
    argv_strings.insert(argv_strings.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv = c_array(argv_strings);
    std::vector<std::string> env_strings = build_environment(o);
    std::vector<char*> envp = c_array(env_strings);

    FileActions fa;
    // A source descriptor below 3 is first copied above 2, so that setting up one of the child's
    // fds 0-2 can never overwrite the source of another.
    std::vector<base::UniqueFd> lifted;
    const ChildFd* plan[3] = {&o.stdin_fd, &o.stdout_fd, &o.stderr_fd};
    for (int target = 0; target < 3; ++target) {
        const ChildFd& fd = *plan[target];
        switch (fd.kind()) {
            case ChildFd::Kind::Inherit:
                break;
            case ChildFd::Kind::Null:
                KV_TRY_VOID(check_rc(posix_spawn_file_actions_addopen(
                    &fa.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0)));
                break;
            case ChildFd::Kind::Fd: {
                int source = fd.fd();
                if (source < 3) {
                    base::UniqueFd copy(::fcntl(source, F_DUPFD_CLOEXEC, 3));
                    if (!copy) return Unexpected(KelvaneError::io_errno(errno));
                    source = copy.get();
                    lifted.push_back(std::move(copy));
                } else if (::fcntl(source, F_GETFD) < 0) {
                    return Unexpected(KelvaneError::io_errno(errno));
                }
                KV_TRY_VOID(
                    check_rc(posix_spawn_file_actions_adddup2(&fa.actions, source, target)));
                break;
            }
        }
    }
    if (o.cwd) {
        KV_TRY_VOID(check_rc(posix_spawn_file_actions_addchdir_np(&fa.actions, o.cwd->c_str())));
    }
    KV_TRY_VOID(check_rc(posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3)));

    SpawnAttr attr;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (o.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        KV_TRY_VOID(check_rc(posix_spawnattr_setpgroup(&attr.attr, 0)));
    }
    sigset_t none;
    sigemptyset(&none);
    // Every signal back to its default. sigfillset() leaves out glibc's two internal signals,
    // which its spawn would then set to SIG_IGN in the child; that survives exec.
    sigset_t all;
    std::memset(&all, 0xff, sizeof all);
    KV_TRY_VOID(check_rc(posix_spawnattr_setsigmask(&attr.attr, &none)));
    KV_TRY_VOID(check_rc(posix_spawnattr_setsigdefault(&attr.attr, &all)));
    KV_TRY_VOID(check_rc(posix_spawnattr_setflags(&attr.attr, flags)));

    pid_t pid = -1;
    const int rc = o.search_path ? ::posix_spawnp(&pid, o.program.c_str(), &fa.actions, &attr.attr,
                                                  argv.data(), envp.data())
                                 : ::posix_spawn(&pid, o.program.c_str(), &fa.actions, &attr.attr,
                                                 argv.data(), envp.data());
    if (rc != 0) return Unexpected(KelvaneError::io_errno(rc));

    base::UniqueFd pidfd(::pidfd_open(pid, 0));
    if (!pidfd) {
        // Without a pidfd the child could not be waited for safely; an untracked child must not
        // run on while the caller believes the spawn failed.
        const int err = errno;
        ::kill(o.new_process_group ? -pid : pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Unexpected(KelvaneError::io_errno(err));
    }
    return ChildProcess(pid, std::move(pidfd), o.new_process_group, o.on_abandon);
}

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Unexpected(KelvaneError::io_errno(errno));
    return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

Result<void> signal_process(pid_t pid, int sig) {
    KV_TRY_VOID(check_target(pid, "process"));
    return send(pid, sig);
}

Result<void> signal_group(pid_t pgid, int sig) {
    KV_TRY_VOID(check_target(pgid, "process group"));
    return send(-pgid, sig);
}

Result<Presence> process_exists(pid_t pid) {
    KV_TRY_VOID(check_target(pid, "process"));
    return presence(pid);
}

Result<Presence> group_exists(pid_t pgid) {
    KV_TRY_VOID(check_target(pgid, "process group"));
    return presence(-pgid);
}

std::string refusal_text(std::string_view what, long long id, std::string_view why) {
    return fmt::format("Refusing to signal {} {}: {}", what, id, why);
}

std::optional<std::string_view> reserved_target(long long id) {
    if (id <= 1 || id > std::numeric_limits<pid_t>::max()) return "not a valid target";
    if (id == ::getpid()) return "it is this program";
    if (id == ::getpgrp()) return "it is this program's process group";
    return std::nullopt;
}

std::string describe_errno(int err) {
    const char* name = ::strerrorname_np(err);
    return fmt::format("{}: {}", name != nullptr ? std::string(name) : fmt::format("E{}", err),
                       std::system_category().message(err));
}

}  // namespace kelvane::utils
