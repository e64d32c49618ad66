#include "reconciler/controller.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <system_error>
#include <utility>

#include "base/async/blocking.hpp"
#include "base/async/shield.hpp"
#include "base/async/time.hpp"
#include "base/fs.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/unique_fd.hpp"
#include "utils/archive.hpp"
#include "utils/downloader.hpp"
#include "utils/proc_tables.hpp"
#include "utils/process.hpp"

namespace kelvane::reconciler {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelvane::reconciler::controller";
constexpr std::string_view kDefaultArchiveName = "archive.tar.gz";
constexpr std::string_view kExtractTempPrefix = ".extracted-";

std::string shown(const fs::path& p) { return base::display_path(p); }

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The description of a failure for texts that embed it: the system's text for I/O errors.
std::string failure_text(const KelvaneError& e) {
    if (e.kind() == KelvaneError::Kind::Io) return e.io_code().message();
    return e.message();
}

// Left-overs of fills that this program did not finish (a crash, a kill): temporary trees and
// partial downloads. Called with the hash directory's lock held.
void remove_stale_temporaries(const fs::path& hash_dir) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(hash_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool temp_tree = name.starts_with(kExtractTempPrefix);
        const bool partial = name.starts_with(".") && name.find(".part-") != std::string::npos;
        if (temp_tree || partial) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

// An error about a path below the temporary tree, told about the final tree instead.
KelvaneError retarget(KelvaneError e, const fs::path& temp, const fs::path& extracted) {
    if (e.kind() != KelvaneError::Kind::FileSystem) return e;
    auto rel = e.path().lexically_relative(temp);
    if (rel.empty() || *rel.begin() == "..") return e;
    fs::path target = rel == "." ? extracted : extracted / rel;
    return KelvaneError::file_system(target, e.text());
}

// Unpacks into a temporary directory of the hash directory and renames it to `extracted`.
// Runs on the blocking pool; everything it makes is removed when it fails.
Result<void> unpack_into_place(const fs::path& archive, const fs::path& hash_dir,
                               const fs::path& extracted) {
    std::string templ = (hash_dir / (std::string(kExtractTempPrefix) + "XXXXXX")).string();
    // Refuse an unknown format before anything is created.
    if (auto format = utils::ArchiveExtractor::detect_format(archive); !format) {
        return Unexpected(std::move(format).error());
    }
    if (::mkdtemp(templ.data()) == nullptr) {
        const int err = errno;
        return Unexpected(KelvaneError::file_system(
            extracted, "Failed to create extraction directory: " + base::errno_text(err)));
    }
    const fs::path temp = templ;
    auto cleanup = [&temp] {
        std::error_code ec;
        fs::remove_all(temp, ec);
    };
    if (auto ok = utils::ArchiveExtractor::extract(archive, temp); !ok) {
        cleanup();
        return Unexpected(retarget(std::move(ok).error(), temp, extracted));
    }
    ::chmod(temp.c_str(), 0755);
    std::error_code ec;
    fs::rename(temp, extracted, ec);
    if (ec) {
        cleanup();
        // Another fill (one whose caller was abandoned) may have finished first: its tree wins.
        if (entry_exists(extracted)) return {};
        return Unexpected(KelvaneError::file_system(
            extracted, "Failed to move the extracted archive into place: " + ec.message()));
    }
    return {};
}

std::string command_text(const utils::SpawnOptions& o) {
    std::string out = "cd " + debug_quoted(shown(*o.cwd)) + " && " + debug_quoted(shown(o.program));
    for (const auto& a : o.args) out += " " + debug_quoted(a);
    return out;
}

std::string runtime_config_json(const manifest::TextMap& config) {
    json::Writer w;
    w.begin_object();
    for (const auto& [k, v] : config) {
        w.key(k);
        w.string_value(v);
    }
    w.end_object();
    return std::move(w).take();
}

async::awaitable<void> reap(utils::ChildProcess child) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto status = co_await child.wait(executor);
    ignore_error(status, "a service's exit is seen by the next checks of its process");
}

// `path` lies strictly inside `root` (both absolute and normal).
bool inside(const fs::path& path, const fs::path& root) {
    auto rel = path.lexically_normal().lexically_relative(root);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// Below <cache>/services/<name>/<hash>/extracted/.
bool inside_unpacked_tree(const fs::path& path, const fs::path& service_cache) {
    auto rel = path.lexically_normal().lexically_relative(service_cache);
    if (rel.empty() || *rel.begin() == "..") return false;
    auto it = rel.begin();
    if (it == rel.end() || *it == ".") return false;
    if (++it == rel.end() || *it != "extracted") return false;
    return ++it != rel.end();
}

// A regular file that begins with "#!": what an interpreter started by the kernel runs.
bool is_script(const fs::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char head[2] = {};
    return ::read(fd.get(), head, sizeof head) == 2 && head[0] == '#' && head[1] == '!';
}

fs::path strip_deleted(const fs::path& exe) {
    constexpr std::string_view suffix = " (deleted)";
    std::string s = exe.string();
    if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
    return s;
}

std::chrono::nanoseconds to_nanos(base::Duration d) { return d.to_chrono(); }

KelvaneError refusal(pid_t pid, std::string_view reason) {
    return KelvaneError::service_control(
        fmt::format("Refusing to signal process {}: {}", pid, reason));
}

// Pids that never name a service's process group.
std::optional<std::string> reserved_pid(pid_t pid) {
    if (pid <= 1) return std::string("it is a reserved process id");
    if (pid == ::getpid()) return std::string("it is this program's own process");
    if (pid == ::getpgrp()) return std::string("it is this program's own process group");
    return std::nullopt;
}

bool is_errno(const KelvaneError& e, int err) {
    return e.kind() == KelvaneError::Kind::Io && e.io_code().value() == err;
}

// Every member of the group other than the leader is a zombie (or there is none).
Result<bool> group_members_all_zombies(pid_t pgid) {
    KV_TRY(auto table, utils::process_table());
    for (const auto& p : table) {
        if (p.pgrp == pgid && !p.zombie()) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

std::string archive_file_name(std::string_view source) {
    std::string_view rest = source;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        auto path_start = rest.find_first_of("/?#");
        rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (auto slash = rest.rfind('/'); slash != std::string_view::npos) rest.remove_prefix(slash + 1);
    if (rest.empty() || rest == "." || rest == "..") return std::string(kDefaultArchiveName);
    return std::string(rest);
}

std::string compact_duration(std::chrono::nanoseconds d) {
    const std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
    struct Unit {
        std::int64_t size;
        int digits;
        const char* name;
    };
    static constexpr Unit units[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
    for (const auto& u : units) {
        if (ns < u.size && u.size != 1) continue;
        std::string out = std::to_string(ns / u.size);
        if (const std::int64_t frac = ns % u.size; frac != 0) {
            std::string f = fmt::format("{:0{}}", frac, u.digits);
            while (!f.empty() && f.back() == '0') f.pop_back();
            out += "." + f;
        }
        return out + u.name;
    }
    return "0ns";
}

ServiceController::ServiceController(async::Executor executor,
                                     std::shared_ptr<InstanceStore> store, fs::path data_dir,
                                     fs::path cache_dir, ControllerSettings settings)
    : executor_(std::move(executor)),
      store_(std::move(store)),
      data_dir_(std::move(data_dir)),
      cache_dir_(std::move(cache_dir)),
      settings_(std::move(settings)),
      static_lock_(std::make_shared<async::RwLock>()),
      reapers_(executor_),
      fills_(executor_) {}

std::shared_ptr<ServiceController> ServiceController::create(async::Executor executor,
                                                             std::shared_ptr<InstanceStore> store,
                                                             fs::path data_dir, fs::path cache_dir,
                                                             ControllerSettings settings) {
    // A relative directory would be read differently by the spawned program, which changes its
    // working directory first.
    std::error_code ec;
    if (data_dir.is_relative()) {
        if (auto abs = fs::absolute(data_dir, ec); !ec) data_dir = abs.lexically_normal();
    }
    if (cache_dir.is_relative()) {
        if (auto abs = fs::absolute(cache_dir, ec); !ec) cache_dir = abs.lexically_normal();
    }
    return std::make_shared<ServiceController>(std::move(executor), std::move(store),
                                               std::move(data_dir), std::move(cache_dir),
                                               std::move(settings));
}

ServiceController::~ServiceController() {
    fills_.cancel();
    reapers_.cancel();
}

async::awaitable<void> ServiceController::shutdown() {
    // Static sites live in this program and end with it; binary services run on.
    std::map<std::string, StaticServer> sites;
    {
        auto lock = static_lock_;
        auto guard = co_await lock->write();
        sites.swap(static_servers_);
    }
    fills_.cancel();
    for (auto& [name, site] : sites) (void)site.shutdown.send({});
    for (auto& [name, site] : sites) {
        try {
            (void)co_await site.task.join_for(settings_.static_join_timeout);
        } catch (const std::exception&) {
            // A site that failed has ended all the same.
        }
    }
    reapers_.cancel();
    co_await fills_.wait();
    co_await reapers_.wait();
}

std::shared_ptr<async::Mutex> ServiceController::service_mutex(const std::string& name) {
    std::lock_guard lock(mutexes_lock_);
    auto& m = service_mutexes_[name];
    if (!m) m = std::make_shared<async::Mutex>();
    return m;
}

std::shared_ptr<async::Mutex> ServiceController::cache_mutex(const fs::path& hash_dir) {
    std::lock_guard lock(mutexes_lock_);
    auto& m = cache_mutexes_[hash_dir];
    if (!m) m = std::make_shared<async::Mutex>();
    return m;
}

async::awaitable<bool> ServiceController::serves_static(std::string name) {
    auto lock = static_lock_;
    auto guard = co_await lock->read();
    co_return static_servers_.contains(name);
}

// ---------------------------------------------------------------------------------------------
// Artifact cache

async::awaitable<Result<fs::path>> ServiceController::download_and_extract(manifest::Service service) {
    if (auto refused = base::check_service_name(service.name)) {
        co_return Unexpected(KelvaneError::service(service.name, *refused));
    }
    const std::string hash = service.calculate_source_hash();
    const fs::path hash_dir = cache_dir_ / "services" / service.name / hash;
    const fs::path extracted = hash_dir / "extracted";
    if (entry_exists(extracted)) {
        KV_LOG_DEBUG(kTarget, "Service '{}' already extracted at: {} (source hash: {})",
                     service.name, shown(extracted), hash);
        co_return extracted;
    }
    // The fill runs as a task of its own: a caller that is abandoned (a reconciliation cycle that
    // ran out of time) leaves it running, and the next caller finds its result.
    const std::string name = service.name;
    auto [tx, rx] = async::make_oneshot<Result<fs::path>>();
    fills_.spawn(fill_task(shared_from_this(), std::move(service), hash_dir, std::move(tx)),
                 "cache fill");
    auto filled = co_await rx.recv();
    if (!filled) {
        co_return Unexpected(KelvaneError::service(name, "The cache fill was cancelled"));
    }
    co_return std::move(*filled);
}

async::awaitable<void> ServiceController::fill_task(std::shared_ptr<ServiceController> self,
                                                    manifest::Service service, fs::path hash_dir,
                                                    async::OneShotSender<Result<fs::path>> done) {
    auto result = co_await self->fill_cache(std::move(service), std::move(hash_dir));
    (void)done.send(std::move(result));
}

async::awaitable<Result<fs::path>> ServiceController::fill_cache(manifest::Service service,
                                                                 fs::path hash_dir) {
    const std::string hash = hash_dir.filename().string();
    const fs::path extracted = hash_dir / "extracted";
    auto mutex = cache_mutex(hash_dir);
    auto guard = co_await mutex->lock();
    if (entry_exists(extracted)) {  // filled by the caller we waited for
        KV_LOG_DEBUG(kTarget, "Service '{}' already extracted at: {} (source hash: {})",
                     service.name, shown(extracted), hash);
        co_return extracted;
    }
    KV_CO_TRY_VOID(base::make_dirs(hash_dir, 0755, "Failed to create cache directory"));
    remove_stale_temporaries(hash_dir);

    KV_LOG_INFO(kTarget, "Downloading service '{}' from: {}", service.name, service.source);
    const fs::path archive = hash_dir / archive_file_name(service.source);
    if (entry_exists(archive)) {
        KV_LOG_DEBUG(kTarget, "Archive already cached at: {}", shown(archive));
    } else {
        KV_CO_TRY(auto downloader, utils::Downloader::create());
        KV_CO_TRY_VOID(co_await downloader.download_to_file(service.source, archive));
        KV_LOG_INFO(kTarget, "Downloaded archive for service '{}' to: {}", service.name,
                    shown(archive));
    }

    KV_LOG_INFO(kTarget, "Extracting archive for service '{}'", service.name);
    // The guard travels with the job: an abandoned caller leaves the job running, and the next
    // fill of this directory waits for it instead of unpacking beside it.
    auto job = [archive, hash_dir, extracted, held = std::move(guard)]() mutable {
        auto r = unpack_into_place(archive, hash_dir, extracted);
        held.unlock();
        return r;
    };
    KV_CO_TRY_VOID(co_await async::blocking(std::move(job)));
    KV_LOG_DEBUG(kTarget, "Extracted archive to: {}", shown(extracted));
    co_return extracted;
}

// ---------------------------------------------------------------------------------------------
// Start

struct ServiceController::Launch {
    utils::SpawnOptions options;  // the service's program, arguments, environment, directory
    fs::path stdout_path;
    fs::path stderr_path;
};

bool ServiceController::check_port(std::uint16_t port) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    return ::listen(fd.get(), 1024) == 0;
}

async::awaitable<Result<std::optional<std::string>>> ServiceController::find_port_owner(
    std::uint16_t port) {
    KV_CO_TRY(MarkerSnapshot markers, co_await store_->load_all());
    std::map<std::uint16_t, std::string> owners;
    for (const auto& [name, m] : *markers) {
        if (m.service_type == "binary" && m.process && m.process->port) {
            owners[*m.process->port] = name;
        } else if (m.service_type == "static" && m.static_info) {
            owners[m.static_info->port] = name;
        }
    }
    auto it = owners.find(port);
    if (it == owners.end()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(it->second);
}

InstanceMarker ServiceController::build_marker(const manifest::Service& service) const {
    InstanceMarker m;
    m.service_name = service.name;
    m.service_type = std::string(manifest::to_text(service.config.type()));
    m.service_runtime_hash = service.calculate_runtime_hash();
    const base::UtcTime now = base::now_utc();
    // A delay that does not parse, or is too long to count in milliseconds, counts as zero.
    std::chrono::nanoseconds delay{0};
    if (auto d = service.health_check.delay_duration();
        d && d->seconds <= static_cast<std::uint64_t>(INT64_MAX / 1000)) {
        delay = d->to_chrono();
    }
    const auto latest = base::UtcTime::max();
    m.health.status = HealthStatus::unknown();
    m.health.next_check = delay > latest - now ? latest : now + delay;
    m.created_at = now;
    m.updated_at = base::now_utc();
    return m;
}

async::awaitable<Result<ServiceInstance>> ServiceController::start(manifest::Service service) {
    auto mutex = service_mutex(service.name);
    auto guard = co_await mutex->lock();
    co_return co_await start_locked(std::move(service));
}

async::awaitable<Result<ServiceInstance>> ServiceController::start_locked(manifest::Service service) {
    KV_LOG_INFO(kTarget, "Starting service: {}", service.name);
    std::optional<std::uint16_t> port;
    if (const auto* st = service.config.as_static()) port = st->port;
    if (const auto* bin = service.config.as_binary()) port = bin->port;
    if (port) {
        if (!check_port(*port)) {
            KV_CO_TRY(auto owner, co_await find_port_owner(*port));
            if (owner) {
                co_return Unexpected(KelvaneError::service(
                    service.name,
                    fmt::format("Port {} is already in use by service '{}'", *port, *owner)));
            }
            co_return Unexpected(KelvaneError::service(
                service.name, fmt::format("Port {} is already in use by an unknown process", *port)));
        }
        KV_LOG_DEBUG(kTarget, "Port {} is available", *port);
    }

    if (service.config.as_static()) {
        KV_CO_TRY(fs::path tree, co_await download_and_extract(service));
        co_return co_await async::shield(launch_static_and_record(std::move(service), std::move(tree)));
    }
    const auto* bin = service.config.as_binary();
    if (!bin->binary) {
        co_return Unexpected(
            KelvaneError::service(service.name, "Binary service has no binary specified"));
    }
    KV_CO_TRY(fs::path tree, co_await download_and_extract(service));
    KV_CO_TRY(auto launch, prepare_binary(service, tree));
    co_return co_await async::shield(launch_binary_and_record(std::move(service), std::move(launch)));
}

Result<std::shared_ptr<ServiceController::Launch>> ServiceController::prepare_binary(
    const manifest::Service& service, const fs::path& tree) {
    const auto& bin = *service.config.as_binary();
    const std::string& binary = *bin.binary;
    const fs::path relative = fs::path(binary).relative_path();
    const fs::path program = tree / relative;
    auto not_found = [&] {
        return Unexpected(KelvaneError::file_system(program, fmt::format("Binary '{}' not found", binary)));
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

    struct stat st{};
    if (::stat(program.c_str(), &st) != 0) {
        return Unexpected(KelvaneError::file_system(
            program, "Failed to get binary metadata: " + base::errno_text(errno)));
    }
    if (::chmod(program.c_str(), (st.st_mode & 07777) | 0111) != 0) {
        return Unexpected(KelvaneError::file_system(
            program, "Failed to set execute permission: " + base::errno_text(errno)));
    }

    const fs::path workdir = data_dir_ / "services" / service.name;
    KV_TRY_VOID(base::make_dirs(workdir, 0700, "Failed to create service data directory"));

    auto launch = std::make_shared<Launch>();
    launch->options.program = program;
    launch->options.args = bin.args;
    for (const auto& [k, v] : bin.env) launch->options.env.emplace_back(k, v);
    launch->options.cwd = workdir;
    launch->options.stdin_fd = utils::ChildFd::null();
    launch->options.new_process_group = true;
    launch->options.on_abandon = utils::OnAbandon::Leave;
    launch->stdout_path = workdir / "stdout.log";
    launch->stderr_path = workdir / "stderr.log";
    return launch;
}

fs::path ServiceController::relay_program() const {
    if (!settings_.relay_program.empty()) return settings_.relay_program;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::path() : self.parent_path()) / "kelvane-logrelay";
}

namespace {

// A running binary service and its relay, before the reapers take them.
struct Spawned {
    utils::ChildProcess service;
    ProcessInfo info;
};

// Spawns the relay and then the service, whose output goes to the relay's pipes. Synchronous.
// The relay goes to `reapers` at once.
Result<Spawned> spawn_service(const manifest::Service& service, const utils::SpawnOptions& base,
                              const fs::path& relay_path, const fs::path& stdout_path,
                              const fs::path& stderr_path, async::TaskGroup& reapers) {
    const std::string& name = service.name;
    KV_TRY(utils::Pipe out, utils::make_pipe());
    KV_TRY(utils::Pipe err, utils::make_pipe());
    utils::SpawnOptions relay;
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
    reapers.spawn(reap(std::move(*relay_child)), "log relay reaper");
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
        return Unexpected(KelvaneError::service(
            name, "Failed to spawn process: " + failure_text(child.error())));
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
    return Spawned{std::move(*child), std::move(info)};
}

}  // namespace

async::awaitable<Result<ProcessInfo>> ServiceController::start_binary(manifest::Service service) {
    const auto* bin = service.config.as_binary();
    if (!bin) co_return Unexpected(KelvaneError::service(service.name, "Not a binary service"));
    if (!bin->binary) {
        co_return Unexpected(
            KelvaneError::service(service.name, "Binary service has no binary specified"));
    }
    KV_CO_TRY(fs::path tree, co_await download_and_extract(service));
    KV_CO_TRY(auto launch, prepare_binary(service, tree));
    KV_CO_TRY(Spawned spawned, spawn_service(service, launch->options, relay_program(),
                                             launch->stdout_path, launch->stderr_path,
                                             reapers_));
    reapers_.spawn(reap(std::move(spawned.service)), "service reaper");
    co_return std::move(spawned.info);
}

async::awaitable<Result<ServiceInstance>> ServiceController::launch_binary_and_record(
    manifest::Service service, std::shared_ptr<Launch> launch) {
    KV_CO_TRY(Spawned spawned, spawn_service(service, launch->options, relay_program(),
                                             launch->stdout_path, launch->stderr_path,
                                             reapers_));
    InstanceMarker marker = build_marker(service);
    marker.process = spawned.info;
    auto saved = co_await store_->save(std::move(marker));
    if (!saved) {
        // Nothing would record this process: end it rather than leave it running unseen.
        ignore_error(spawned.service.kill_group(SIGKILL), "the child is reaped below either way");
        reapers_.spawn(reap(std::move(spawned.service)), "service reaper");
        co_return Unexpected(std::move(saved).error());
    }
    reapers_.spawn(reap(std::move(spawned.service)), "service reaper");
    ServiceInstance instance{service.clone(),
                             ServiceStatus::from_process_info(spawned.info, spawned.info.port)};
    KV_LOG_INFO(kTarget, "Service '{}' started successfully", service.name);
    co_return instance;
}

async::awaitable<Result<StaticInfo>> ServiceController::start_static(manifest::Service service) {
    if (!service.config.as_static()) {
        co_return Unexpected(KelvaneError::service(service.name, "Not a static service"));
    }
    KV_CO_TRY(fs::path tree, co_await download_and_extract(service));
    co_return co_await async::shield(serve_static(std::move(service), std::move(tree)));
}

async::awaitable<Result<StaticInfo>> ServiceController::serve_static(manifest::Service service,
                                                                     fs::path tree) {
    const auto& st = *service.config.as_static();
    KV_LOG_INFO(kTarget, "Starting static HTTP server for '{}' on port {} at path '{}'",
                service.name, st.port, st.root_path);
    StaticServerOptions o;
    o.service_name = service.name;
    o.port = st.port;
    o.directory = tree;
    o.root_path = st.root_path;
    o.spa_mode = st.spa_mode;
    if (!st.runtime_config.empty()) o.runtime_config_json = runtime_config_json(st.runtime_config);
    KV_CO_TRY(StaticServer server, spawn_static_server(executor_, std::move(o)));

    auto replaced = co_await exchange_static_server(service.name, std::move(server));
    replaced.reset();  // its sender dropped: the earlier site shuts down; its task runs on
    KV_LOG_INFO(kTarget, "Static service '{}' started successfully on port {}", service.name,
                st.port);
    co_return StaticInfo{st.port, tree, st.root_path, base::now_utc()};
}

async::awaitable<Result<ServiceInstance>> ServiceController::launch_static_and_record(
    manifest::Service service, fs::path tree) {
    KV_CO_TRY(StaticInfo info, co_await serve_static(service, std::move(tree)));
    InstanceMarker marker = build_marker(service);
    marker.static_info = info;
    auto saved = co_await store_->save(std::move(marker));
    if (!saved) {
        // Nothing would record this site: shut it down rather than serve it unseen.
        auto ours = co_await exchange_static_server(service.name, std::nullopt);
        if (ours) (void)ours->shutdown.send({});
        co_return Unexpected(std::move(saved).error());
    }
    ServiceStatus status;
    status.state = ServiceState::Running;
    status.port = info.port;
    status.started_at = info.mounted_at;
    KV_LOG_INFO(kTarget, "Service '{}' started successfully", service.name);
    co_return ServiceInstance{service.clone(), std::move(status)};
}

// ---------------------------------------------------------------------------------------------
// Stop

Result<std::optional<pid_t>> ServiceController::check_port_ownership(std::uint16_t port) {
    const std::uint16_t ports[] = {port};
    auto owners = utils::port_owners(ports);
    if (!owners) {
        return Unexpected(KelvaneError::process("Failed to get sockets: " + owners.error().message()));
    }
    const auto& list = (*owners)[port];
    if (list.empty()) return std::optional<pid_t>{};
    return std::optional<pid_t>(list.front());
}

async::awaitable<Result<void>> ServiceController::wait_for_port_release(
    std::uint16_t port, std::chrono::nanoseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto owner = check_port_ownership(port);
        const bool late = std::chrono::steady_clock::now() - start > timeout;
        if (owner && !*owner) {
            KV_LOG_DEBUG(kTarget, "Port {} successfully released", port);
            co_return Result<void>{};
        }
        if (owner) {
            if (late) {
                co_return Unexpected(KelvaneError::timeout(
                    fmt::format("Port {} not released after {} (still owned by PID {})", port,
                                compact_duration(timeout), **owner)));
            }
        } else {
            KV_LOG_WARN(kTarget, "Error checking port {} ownership: {}", port,
                        owner.error().message());
            if (late) {
                co_return Unexpected(KelvaneError::timeout(fmt::format(
                    "Port {} release verification timed out after {}", port,
                    compact_duration(timeout))));
            }
        }
        co_await async::sleep(settings_.port_poll_interval);
    }
}

async::awaitable<Result<void>> ServiceController::stop(manifest::Service service,
                                                       base::Duration forced_timeout) {
    auto mutex = service_mutex(service.name);
    auto guard = co_await mutex->lock();
    co_return co_await stop_locked(std::move(service), forced_timeout);
}

namespace {

std::chrono::nanoseconds effective_timeout(const manifest::Service& service,
                                           base::Duration forced) {
    const auto own = to_nanos(service.shutdown_timeout_duration());
    const auto cap = to_nanos(forced);
    return cap < own ? cap : own;
}

std::optional<std::uint16_t> declared_port(const manifest::Service& service) {
    if (const auto* st = service.config.as_static()) return st->port;
    return service.config.as_binary()->port;
}

}  // namespace

async::awaitable<Result<void>> ServiceController::stop_locked(manifest::Service service,
                                                              base::Duration forced_timeout) {
    const std::string& name = service.name;
    KV_LOG_INFO(kTarget, "Stopping service: {}", name);
    KV_CO_TRY(std::optional<InstanceMarker> marker, co_await store_->load(name));
    if (!marker) co_return co_await stop_without_marker(service, forced_timeout);

    const bool is_static = service.config.as_static() != nullptr;
    std::optional<std::uint16_t> recorded_port;
    if (is_static && marker->static_info) recorded_port = marker->static_info->port;
    if (!is_static && marker->process) recorded_port = marker->process->port;
    const auto own = to_nanos(service.shutdown_timeout_duration());
    const auto effective = effective_timeout(service, forced_timeout);
    KV_LOG_DEBUG(kTarget,
                 "Stopping service '{}' with timeout: service={}, forced={}, effective={}", name,
                 compact_duration(own), compact_duration(to_nanos(forced_timeout)),
                 compact_duration(effective));

    if (is_static) {
        KV_LOG_INFO(kTarget, "Shutting down static service '{}' on port {}", name,
                    service.config.as_static()->port);
        co_await stop_static_site(name);
    } else if (marker->process) {
        KV_CO_TRY_VOID(co_await stop_recorded_process(name, *marker->process, effective));
    }

    if (recorded_port) {
        auto released =
            co_await wait_for_port_release(*recorded_port, settings_.port_release_timeout);
        if (!released) {
            co_return Unexpected(KelvaneError::service(
                name, fmt::format("Port {} not released after stop: {}. Marker preserved for retry.",
                                  *recorded_port, released.error().message())));
        }
        KV_LOG_DEBUG(kTarget, "Port {} successfully released for service '{}'", *recorded_port,
                     name);
    }
    KV_CO_TRY_VOID(co_await store_->remove(name));
    KV_LOG_INFO(kTarget, "Service '{}' stopped successfully", name);
    co_return Result<void>{};
}

async::awaitable<Result<void>> ServiceController::stop_recorded_process(
    const std::string& name, const ProcessInfo& process, std::chrono::nanoseconds timeout) {
    const auto pid = static_cast<pid_t>(process.pid);
    if (process.pid > static_cast<std::uint32_t>(INT32_MAX)) {
        co_return Unexpected(KelvaneError::service_control(fmt::format(
            "Refusing to signal process {}: it is not a valid process id", process.pid)));
    }
    if (auto reserved = reserved_pid(pid)) co_return Unexpected(refusal(pid, *reserved));
    // A pid and its start time name one process: a pid now used by another process is not ours.
    KV_CO_TRY(std::optional<utils::ProcessEntry> entry, utils::read_process(pid));
    if (!entry) {
        KV_LOG_DEBUG(kTarget, "Process {} of service '{}' is gone", pid, name);
        // Nothing ties a group that outlived its leader before this stop to the record (the
        // leader's pid may have been reused for another group since): its members are signalled
        // only when each is shown to be the service's by its executable.
        KV_CO_TRY(utils::Presence group, utils::group_exists(pid));
        if (group == utils::Presence::Gone) co_return Result<void>{};
        KV_CO_TRY(auto table, utils::process_table());
        for (const auto& p : table) {
            if (p.pgrp != pid || p.zombie()) continue;
            if (auto ours = check_owner_in_tree(name, p.pid); !ours) {
                KV_LOG_WARN(kTarget,
                            "Process group {} of service '{}' outlived its leader; not signalling "
                            "it: {}",
                            pid, name, ours.error().text());
                co_return Result<void>{};
            }
        }
        co_return co_await end_orphaned_group(pid);
    }
    const auto diff = entry->start_time > process.started_at
                          ? entry->start_time - process.started_at
                          : process.started_at - entry->start_time;
    if (diff > settings_.start_time_tolerance) {
        KV_LOG_WARN(kTarget,
                    "PID {} now belongs to another process than service '{}' (started at {}, "
                    "recorded {}); not signalling it",
                    pid, name, base::format_rfc3339(entry->start_time),
                    base::format_rfc3339(process.started_at));
        co_return Result<void>{};
    }
    co_return co_await stop_process(name, pid, timeout);
}

async::awaitable<Result<void>> ServiceController::stop_without_marker(
    const manifest::Service& service, base::Duration forced_timeout) {
    const std::string& name = service.name;
    KV_LOG_WARN(kTarget,
                "Instance marker not found for service '{}'. Attempting graceful stop via port "
                "check.",
                name);
    const auto port = declared_port(service);
    if (!port) {
        KV_LOG_WARN(kTarget, "Service '{}' has no port and no marker. Assuming already stopped.",
                    name);
        co_return Result<void>{};
    }
    KV_CO_TRY(std::optional<pid_t> owner, check_port_ownership(*port));
    if (!owner) {
        KV_LOG_INFO(kTarget, "Port {} not in use. Service '{}' appears already stopped.", *port,
                    name);
        co_return Result<void>{};
    }
    KV_LOG_INFO(kTarget, "Port {} is owned by PID {}. Stopping process for service '{}'", *port,
                *owner, name);
    KV_CO_TRY_VOID(check_owner_in_tree(name, *owner));
    const auto timeout = effective_timeout(service, forced_timeout);
    // The owner may be a member of a group it does not lead (a child of the service): its group
    // is stopped when the group's leader lies in the tree too, else the owner alone.
    KV_CO_TRY(std::optional<utils::ProcessEntry> entry, utils::read_process(*owner));
    if (entry && !entry->zombie()) {
        if (entry->pgrp == *owner) {
            KV_CO_TRY_VOID(co_await stop_process(name, *owner, timeout));
        } else if (auto leader = check_owner_in_tree(name, entry->pgrp); leader) {
            KV_LOG_INFO(kTarget, "PID {} belongs to process group {} of service '{}'", *owner,
                        entry->pgrp, name);
            KV_CO_TRY_VOID(co_await stop_process(name, entry->pgrp, timeout));
        } else {
            KV_LOG_INFO(kTarget,
                        "PID {} belongs to process group {}, which is not shown to be service "
                        "'{}''s ({}); stopping PID {} alone",
                        *owner, entry->pgrp, name, leader.error().text(), *owner);
            KV_CO_TRY_VOID(co_await stop_lone_process(name, *owner, entry->start_ticks, timeout));
        }
    }
    KV_CO_TRY_VOID(co_await wait_for_port_release(*port, settings_.port_release_timeout));
    KV_LOG_INFO(kTarget, "Service '{}' stopped successfully (no marker)", name);
    co_return Result<void>{};
}

Result<void> ServiceController::check_owner_in_tree(const std::string& name, pid_t pid) const {
    if (auto reserved = reserved_pid(pid)) return Unexpected(refusal(pid, *reserved));
    std::error_code ec;
    fs::path service_cache = cache_dir_ / "services" / name;
    if (auto real = fs::weakly_canonical(service_cache, ec); !ec) service_cache = real;

    auto exe = utils::process_executable(pid);
    if (!exe) {
        return Unexpected(refusal(pid, "its executable cannot be read: " + exe.error().message()));
    }
    if (!*exe) return Unexpected(refusal(pid, "it has exited"));
    const fs::path program = strip_deleted(**exe);
    if (inside_unpacked_tree(program, service_cache)) return {};

    // An interpreter: the script it runs, the first argument that is not an option.
    auto argv = utils::process_command_line(pid);
    if (argv && *argv) {
        for (std::size_t i = 1; i < (*argv)->size(); ++i) {
            const std::string& arg = (**argv)[i];
            if (arg.empty() || arg.starts_with("-")) continue;
            fs::path script = arg;
            if (script.is_relative()) {
                const fs::path cwd = fs::read_symlink(fmt::format("/proc/{}/cwd", pid), ec);
                if (ec) break;
                script = cwd / script;
            }
            if (auto real = fs::weakly_canonical(script, ec); !ec) script = real;
            // Only a script counts: a file named by an argument (one a program reads, copies or
            // was handed) proves nothing about who runs.
            if (inside_unpacked_tree(script, service_cache) && is_script(script)) return {};
            break;
        }
    }
    return Unexpected(refusal(
        pid, fmt::format("its executable {} lies outside the unpacked trees of service '{}' in {}",
                         shown(program), name, shown(service_cache))));
}

namespace {

// `pid` still names the process that started at `start_ticks`, and it has not exited.
Result<bool> still_running(pid_t pid, std::uint64_t start_ticks) {
    KV_TRY(std::optional<utils::ProcessEntry> entry, utils::read_process(pid));
    return entry && entry->start_ticks == start_ticks && !entry->zombie();
}

}  // namespace

async::awaitable<Result<void>> ServiceController::stop_lone_process(
    const std::string& name, pid_t pid, std::uint64_t start_ticks,
    std::chrono::nanoseconds timeout) {
    KV_LOG_INFO(kTarget, "Stopping process {} of service '{}' with timeout {}", pid, name,
                compact_duration(timeout));
    if (auto reserved = reserved_pid(pid)) co_return Unexpected(refusal(pid, *reserved));
    // False when the process is gone. Every signal is sent only to the process that was checked:
    // the pid is read again (with its start time) right before.
    const auto send = [&](int sig) -> Result<bool> {
        KV_TRY(bool running, still_running(pid, start_ticks));
        if (!running) return false;
        auto sent = utils::signal_process(pid, sig);
        if (sent) return true;
        if (is_errno(sent.error(), ESRCH)) return false;
        if (is_errno(sent.error(), EPERM)) {
            return Unexpected(refusal(pid, "it exists and is not ours (EPERM)"));
        }
        return Unexpected(std::move(sent).error());
    };
    KV_CO_TRY(bool alive, send(SIGTERM));
    const auto poll = settings_.stop_poll_interval;
    const auto polls = std::max<std::int64_t>(1, timeout / poll);
    for (std::int64_t n = 1; alive && n <= polls; ++n) {
        co_await async::sleep(poll);
        KV_CO_TRY(alive, still_running(pid, start_ticks));
    }
    if (!alive) co_return Result<void>{};

    KV_LOG_WARN(kTarget, "Process {} did not terminate gracefully, sending SIGKILL", pid);
    KV_CO_TRY(alive, send(SIGKILL));
    for (int n = 1; alive && n <= settings_.kill_confirm_attempts; ++n) {
        co_await async::sleep(poll);
        KV_CO_TRY(alive, still_running(pid, start_ticks));
    }
    if (!alive) co_return Result<void>{};
    const auto waited = poll * settings_.kill_confirm_attempts;
    co_return Unexpected(KelvaneError::service_control(fmt::format(
        "Process {} failed to die after SIGKILL ({} timeout). Process may be in "
        "zombie/uninterruptible state.",
        pid, compact_duration(waited))));
}

async::awaitable<std::optional<StaticServer>> ServiceController::exchange_static_server(
    const std::string& name, std::optional<StaticServer> next) {
    std::optional<StaticServer> previous;
    auto lock = static_lock_;
    auto guard = co_await lock->write();
    if (auto it = static_servers_.find(name); it != static_servers_.end()) {
        previous.emplace(std::move(it->second));
        static_servers_.erase(it);
    }
    if (next) static_servers_.emplace(name, std::move(*next));
    co_return previous;
}

async::awaitable<void> ServiceController::stop_static_site(const std::string& name) {
    auto site = co_await exchange_static_server(name, std::nullopt);
    if (!site) {
        KV_LOG_WARN(kTarget,
                    "No static server handle found for service '{}' (may have already been stopped)",
                    name);
        co_return;
    }
    if (!site->shutdown.send({})) {
        KV_LOG_WARN(kTarget,
                    "Failed to send shutdown signal to static server '{}' (server may have already "
                    "exited)",
                    name);
    }
    const auto limit = settings_.static_join_timeout;
    std::optional<std::string> failure;
    bool ended = false;
    try {
        ended = co_await site->task.join_for(limit);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        KV_LOG_WARN(kTarget, "Static server '{}' task panicked: {}", name, *failure);
    } else if (ended) {
        KV_LOG_DEBUG(kTarget, "Static server '{}' shut down cleanly", name);
    } else {
        KV_LOG_WARN(kTarget, "Static server '{}' shutdown timed out after {}", name,
                    compact_duration(limit));
    }
}

async::awaitable<Result<void>> ServiceController::stop_process(std::string name, pid_t pid,
                                                               std::chrono::nanoseconds timeout) {
    KV_LOG_INFO(kTarget, "Stopping service '{}' (PID {}, PGID {}) with timeout {}", name, pid, pid,
                compact_duration(timeout));
    if (auto reserved = reserved_pid(pid)) co_return Unexpected(refusal(pid, *reserved));

    if (auto sent = utils::signal_group(pid, SIGTERM); sent) {
        KV_LOG_DEBUG(kTarget, "Sent SIGTERM to process group {}", pid);
    } else if (is_errno(sent.error(), ESRCH)) {
        KV_LOG_DEBUG(kTarget, "Process group {} already dead", pid);
        co_return Result<void>{};
    } else {
        KV_LOG_WARN(kTarget, "Failed to send SIGTERM to process group {}: {}", pid,
                    sent.error().kind() == KelvaneError::Kind::Io
                        ? utils::describe_errno(sent.error().io_code().value())
                        : sent.error().message());
        if (is_errno(sent.error(), EPERM)) {
            co_return Unexpected(refusal(pid, "it exists and is not ours (EPERM)"));
        }
    }

    const auto poll = settings_.stop_poll_interval;
    const auto polls = std::max<std::int64_t>(1, timeout / poll);
    bool leader_gone = false;
    for (std::int64_t n = 1; n <= polls && !leader_gone; ++n) {
        co_await async::sleep(poll);
        KV_CO_TRY(utils::Presence presence, utils::process_exists(pid));
        if (presence == utils::Presence::NotOurs) {
            co_return Unexpected(refusal(pid, "it exists and is not ours (EPERM)"));
        }
        if (presence == utils::Presence::Gone) {
            KV_LOG_DEBUG(kTarget, "Process group {} terminated gracefully after {} iterations", pid,
                         n);
            leader_gone = true;
        }
    }
    if (!leader_gone) {
        KV_CO_TRY(utils::Presence presence, utils::process_exists(pid));
        if (presence == utils::Presence::NotOurs) {
            co_return Unexpected(refusal(pid, "it exists and is not ours (EPERM)"));
        }
        leader_gone = presence == utils::Presence::Gone;
    }
    // The leader may leave members of its group behind; the stop ends when the group is gone.
    if (leader_gone) co_return co_await end_orphaned_group(pid);

    KV_LOG_WARN(kTarget, "Process group {} did not terminate gracefully, sending SIGKILL", pid);
    if (auto killed = utils::signal_group(pid, SIGKILL); !killed) {
        if (is_errno(killed.error(), EPERM)) {
            co_return Unexpected(refusal(pid, "it exists and is not ours (EPERM)"));
        }
        if (!is_errno(killed.error(), ESRCH)) {
            KV_LOG_WARN(kTarget, "Failed to SIGKILL process group {}: {}", pid,
                        killed.error().message());
        }
    }
    co_return co_await confirm_group_gone(pid);
}

async::awaitable<Result<void>> ServiceController::end_orphaned_group(pid_t pgid) {
    KV_CO_TRY(utils::Presence group, utils::group_exists(pgid));
    if (group == utils::Presence::Gone) co_return Result<void>{};
    if (group == utils::Presence::NotOurs) {
        co_return Unexpected(refusal(pgid, "its process group exists and is not ours (EPERM)"));
    }
    KV_CO_TRY(bool only_zombies, group_members_all_zombies(pgid));
    if (only_zombies) co_return Result<void>{};
    KV_LOG_WARN(kTarget, "Process group {} still has members after its leader exited, sending SIGKILL",
                pgid);
    if (auto killed = utils::signal_group(pgid, SIGKILL); !killed && !is_errno(killed.error(), ESRCH)) {
        if (is_errno(killed.error(), EPERM)) {
            co_return Unexpected(refusal(pgid, "its process group exists and is not ours (EPERM)"));
        }
        KV_LOG_WARN(kTarget, "Failed to SIGKILL process group {}: {}", pgid,
                    killed.error().message());
    }
    co_return co_await confirm_group_gone(pgid);
}

async::awaitable<Result<void>> ServiceController::confirm_group_gone(pid_t pid) {
    const auto poll = settings_.stop_poll_interval;
    const int attempts = settings_.kill_confirm_attempts;
    bool leader_done = false;
    for (int n = 1; n <= attempts; ++n) {
        co_await async::sleep(poll);
        if (!leader_done) {
            KV_CO_TRY(utils::Presence presence, utils::process_exists(pid));
            if (presence == utils::Presence::Gone) {
                KV_LOG_DEBUG(kTarget, "Process {} confirmed dead and reaped after SIGKILL (iteration {})",
                             pid, n);
                leader_done = true;
            } else if (presence == utils::Presence::NotOurs) {
                co_return Unexpected(refusal(pid, "it exists and is not ours (EPERM)"));
            } else {
                bool zombie = false;
                if (auto entry = utils::read_process(pid); entry && *entry) {
                    zombie = (*entry)->zombie();
                }
                if (!zombie) {
                    auto executor = co_await boost::asio::this_coro::executor;
                    zombie = co_await utils::ps_reports_zombie(executor, pid);
                }
                if (zombie) {
                    KV_LOG_DEBUG(kTarget,
                                 "Process {} is zombie (waiting to be reaped) - considered dead "
                                 "(iteration {})",
                                 pid, n);
                    leader_done = true;
                }
            }
        }
        if (!leader_done) continue;
        KV_CO_TRY(utils::Presence group, utils::group_exists(pid));
        if (group == utils::Presence::Gone) co_return Result<void>{};
        KV_CO_TRY(bool only_zombies, group_members_all_zombies(pid));
        if (only_zombies) co_return Result<void>{};
        ignore_error(utils::signal_group(pid, SIGKILL), "members left in the group are killed again");
    }
    const auto waited = poll * attempts;
    KV_LOG_WARN(kTarget,
                "Process {} survived SIGKILL after {} seconds - may be in zombie/uninterruptible "
                "state",
                pid, std::chrono::duration_cast<std::chrono::seconds>(waited).count());
    co_return Unexpected(KelvaneError::service_control(fmt::format(
        "Process {} failed to die after SIGKILL ({} timeout). Process may be in "
        "zombie/uninterruptible state.",
        pid, compact_duration(waited))));
}

async::awaitable<Result<ServiceInstance>> ServiceController::restart(
    manifest::Service running, manifest::Service declared, base::Duration forced_timeout) {
    KV_LOG_INFO(kTarget, "Restarting service: {}", running.name);
    KV_CO_TRY_VOID(co_await stop(std::move(running), forced_timeout));
    co_return co_await start(std::move(declared));
}

}  // namespace kelvane::reconciler
