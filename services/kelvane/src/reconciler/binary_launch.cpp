#include "reconciler/binary_launch.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/time.hpp"

namespace kelvane::reconciler {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelvane::reconciler::controller";

std::string shown(const fs::path& p) { return base::display_path(p); }

// The description of a failure for texts that embed it: the system's text for I/O errors.
std::string failure_text(const KelvaneError& e) {
    if (e.kind() == KelvaneError::Kind::Io) return e.io_code().message();
    return e.message();
}

std::string command_text(const utils::SpawnOptions& o) {
    std::string out = "cd " + debug_quoted(shown(*o.cwd)) + " && " + debug_quoted(shown(o.program));
    for (const auto& a : o.args) out += " " + debug_quoted(a);
    return out;
}

// `path` lies strictly inside `root` (both absolute and normal).
bool inside(const fs::path& path, const fs::path& root) {
    auto rel = path.lexically_normal().lexically_relative(root);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

}  // namespace

async::awaitable<void> reap_child(utils::ChildProcess child) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto status = co_await child.wait(executor);
    ignore_error(status, "a service's exit is seen by the next checks of its process");
}

Result<BinaryLaunch> prepare_binary_launch(const manifest::Service& service, const fs::path& tree,
                                           const fs::path& data_dir) {
    const auto& bin = *service.config.as_binary();
    const std::string& binary = *bin.binary;
    const fs::path relative = fs::path(binary).relative_path();
    const fs::path program = tree / relative;
    auto not_found = [&] {
        return Unexpected(
            KelvaneError::file_system(program, fmt::format("Binary '{}' not found", binary)));
    };
    // The program must be a file of the unpacked tree: no absolute path, no "..", and a real
    // path (links followed) inside the tree's real path.
    const fs::path as_given(binary);
    if (binary.empty() || as_given.is_absolute()) return not_found();
    for (const auto& part : as_given) {
        if (part == "..") return not_found();
    }
    std::error_code ec;
    const fs::path real_tree = fs::canonical(tree, ec);
    if (ec) return not_found();
    const fs::path real_program = fs::canonical(program, ec);
    if (ec || !inside(real_program, real_tree)) return not_found();

    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) {
        return Unexpected(KelvaneError::file_system(
            program, "Failed to get binary metadata: " + base::errno_text(errno)));
    }
    if (::chmod(program.c_str(), (st.st_mode & 07777) | 0111) != 0) {
        return Unexpected(KelvaneError::file_system(
            program, "Failed to set execute permission: " + base::errno_text(errno)));
    }

    const fs::path workdir = data_dir / "services" / service.name;
    KV_TRY_VOID(base::make_dirs(workdir, 0700, "Failed to create service data directory"));

    // A service outlives its handle: nothing ends it but a stop, and a later run adopts it.
    BinaryLaunch launch{.options = utils::SpawnOptions(utils::OnAbandon::Leave),
                        .stdout_path = workdir / "stdout.log",
                        .stderr_path = workdir / "stderr.log"};
    launch.options.program = program;
    launch.options.args = bin.args;
    for (const auto& [k, v] : bin.env) launch.options.env.emplace_back(k, v);
    launch.options.cwd = workdir;
    launch.options.stdin_fd = utils::ChildFd::null();
    launch.options.new_process_group = true;
    return launch;
}

fs::path relay_program(const fs::path& configured) {
    if (!configured.empty()) return configured;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::path() : self.parent_path()) / "kelvane-logrelay";
}

Result<LaunchedBinary> spawn_binary(const manifest::Service& service, const BinaryLaunch& launch,
                                    const fs::path& relay_path, async::TaskGroup& reapers) {
    const utils::SpawnOptions& base = launch.options;
    const fs::path& stdout_path = launch.stdout_path;
    const fs::path& stderr_path = launch.stderr_path;
    const std::string& name = service.name;
    KV_TRY(utils::Pipe out, utils::make_pipe());
    KV_TRY(utils::Pipe err, utils::make_pipe());
    // The relay must outlive its handle too: it writes the service's output for as long as the
    // service runs, and ends by itself at end of file.
    utils::SpawnOptions relay(utils::OnAbandon::Leave);
    relay.program = relay_path;
    relay.args = {stdout_path.string(), stderr_path.string()};
    relay.cwd = *base.cwd;
    relay.stdin_fd = utils::ChildFd::from(out.read.get());
    relay.stdout_fd = utils::ChildFd::from(err.read.get());
    relay.stderr_fd = utils::ChildFd::inherit();
    auto relay_child = utils::spawn(relay);
    if (!relay_child) {
        return Unexpected(KelvaneError::service(
            name, "Failed to start log relay: " + failure_text(relay_child.error())));
    }
    reapers.spawn(reap_child(std::move(*relay_child)), "log relay reaper");
    out.read.reset();
    err.read.reset();

    utils::SpawnOptions o = base;
    o.stdout_fd = utils::ChildFd::from(out.write.get());
    o.stderr_fd = utils::ChildFd::from(err.write.get());
    KV_LOG_DEBUG(kTarget, "Spawning process: {}", command_text(o));
    auto child = utils::spawn(o);
    // Ours closed: the relay sees end of file once the service (and what it started) is gone,
    // or at once when the spawn failed.
    out.write.reset();
    err.write.reset();
    if (!child) {
        return Unexpected(
            KelvaneError::service(name, "Failed to spawn process: " + failure_text(child.error())));
    }
    const pid_t pid = child->pid();
    if (pid <= 0) return Unexpected(KelvaneError::service(name, "Failed to get PID"));
    KV_LOG_INFO(kTarget, "Started binary service '{}' with PID {}", name, pid);

    const auto& bin = *service.config.as_binary();
    ProcessInfo info;
    info.pid = static_cast<std::uint32_t>(pid);
    info.port = bin.port;
    info.binary_path = o.program;
    info.env = bin.env;
    info.args = bin.args;
    info.started_at = base::now_utc();
    info.stdout_path = stdout_path;
    info.stderr_path = stderr_path;
    return LaunchedBinary{std::move(*child), std::move(info)};
}

}  // namespace kelvane::reconciler
