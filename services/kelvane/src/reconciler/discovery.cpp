#include "reconciler/discovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/async/blocking.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "reconciler/process_ownership.hpp"

namespace kelvane::reconciler {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelvane::reconciler::discovery";

std::string shown(const fs::path& p) { return base::display_path(p); }

// Some(42) or None.
template <typename T>
std::string debug_number(const std::optional<T>& v) {
    return base::debug_optional(v, [](T n) { return fmt::format("{}", n); });
}

// Why a recorded pid can never be a service's process, if it cannot.
manifest::Service placeholder_service(const InstanceMarker& marker, std::string source) {
    manifest::Service s;
    s.name = marker.service_name;
    s.label = marker.service_name;
    s.source = std::move(source);
    s.shutdown_timeout = "5s";
    return s;
}

// The rebuilt definition and the recorded status; the type rule of marker_to_instance.
Result<ServiceInstance> rebuild(const InstanceMarker& marker, std::string source) {
    manifest::Service service = placeholder_service(marker, std::move(source));
    if (marker.is_binary()) {
        manifest::ServiceConfig::Binary b;
        b.port = marker.process->port;
        b.binary = base::to_utf8_lossy(marker.process->binary_path.native());
        b.env = marker.process->env;
        b.args = marker.process->args;
        service.config.kind = std::move(b);
    } else if (marker.static_info) {
        manifest::ServiceConfig::Static st;
        st.port = marker.static_info->port;
        st.root_path = marker.static_info->root_path;
        st.index_file = "index.html";
        st.spa_mode = false;
        service.config.kind = std::move(st);
    } else {
        return Unexpected(
            KelvaneError::service(marker.service_name, "Static service missing static info"));
    }
    return ServiceInstance{std::move(service), ServiceStatus::from_marker(marker)};
}

// The ports a verification of the marker may ask about.
std::vector<std::uint16_t> recorded_ports(const InstanceMarker& m) {
    std::vector<std::uint16_t> ports;
    if (m.process && m.process->port) ports.push_back(*m.process->port);
    if (m.static_info) ports.push_back(m.static_info->port);
    return ports;
}

// Who should hold those ports: the recorded process, and this one, which serves the sites.
void append_likely_holders(const InstanceMarker& m, std::vector<pid_t>& pids) {
    if (m.process && m.process->pid > 0 && m.process->pid <= INT32_MAX)
        pids.push_back(static_cast<pid_t>(m.process->pid));
    if (m.static_info) pids.push_back(::getpid());
}

std::vector<pid_t> likely_holders(const InstanceMarker& m) {
    std::vector<pid_t> pids;
    append_likely_holders(m, pids);
    return pids;
}

// The instance judged dead is still the recorded one: nothing saved a marker since.
bool same_instance(const InstanceMarker& recorded, const InstanceMarker& judged) {
    const auto pid = [](const InstanceMarker& m) {
        return m.process ? std::optional(m.process->pid) : std::nullopt;
    };
    return recorded.updated_at == judged.updated_at && pid(recorded) == pid(judged);
}

// Below <cache>/services/<name>/<hash>/extracted, the only trees the controller serves sites
// from; the recorded path is not trusted beyond that.
bool in_artifact_cache(const fs::path& extracted, const fs::path& cache_dir,
                       const std::string& name) {
    const fs::path p = extracted.lexically_normal();
    const fs::path hash_dir = p.parent_path();
    const std::string hash = hash_dir.filename().string();
    if (p.filename() != "extracted" || hash.empty() || hash == "." || hash == "..") return false;
    const fs::path service_cache = cache_dir / "services" / name;
    if (hash_dir.parent_path() != service_cache.lexically_normal()) return false;
    std::error_code ec1, ec2;
    const fs::path real_hash_dir = fs::weakly_canonical(hash_dir, ec1);
    const fs::path real_service_cache = fs::weakly_canonical(service_cache, ec2);
    return !ec1 && !ec2 && real_hash_dir.parent_path() == real_service_cache;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tables: what one verification (or one whole pass) reads of the socket and process tables.

// The socket table is read once for all the ports named up front; a port asked for later is
// read on its own. The process table is read on first use. Failures are not kept: the next
// question reads again.
class InstanceDiscovery::Tables {
public:
    Tables(const ProcSource& proc, std::vector<std::uint16_t> ports, std::vector<pid_t> likely)
        : proc_(proc), ports_(std::move(ports)), likely_(std::move(likely)) {}

    Result<std::vector<pid_t>> owners(std::uint16_t port) {
        if (!owners_ || !owners_->contains(port)) {
            std::vector<std::uint16_t> ask = owners_ ? std::vector<std::uint16_t>{} : ports_;
            if (std::find(ask.begin(), ask.end(), port) == ask.end()) ask.push_back(port);
            auto got = proc_.port_owners(ask, likely_);
            if (!got) {
                return Unexpected(
                    KelvaneError::process("Failed to get sockets: " + got.error().message()));
            }
            if (!owners_) owners_.emplace();
            owners_->merge(*got);
        }
        return (*owners_)[port];
    }

    // `pid` is the leader of the instance's group, or lies inside it: a member of that group or
    // a descendant of the leader.
    Result<bool> within_instance(pid_t pid, pid_t leader) {
        if (!by_pid_) {
            KV_TRY(auto table, proc_.process_table());
            by_pid_.emplace();
            for (const auto& p : table) by_pid_->emplace(p.pid, p);
        }
        // Walking up the parents: a chain is never longer than the table (a cycle cannot occur
        // in a real table, but a bound costs nothing).
        for (std::size_t steps = 0; steps <= by_pid_->size(); ++steps) {
            if (pid == leader) return true;
            auto it = by_pid_->find(pid);
            if (it == by_pid_->end()) return false;
            if (it->second.pgrp == leader) return true;
            if (it->second.ppid <= 1) return false;
            pid = it->second.ppid;
        }
        return false;
    }

private:
    const ProcSource& proc_;
    std::vector<std::uint16_t> ports_;
    std::vector<pid_t> likely_;
    std::optional<ProcSource::PortOwners> owners_;
    std::optional<std::unordered_map<pid_t, utils::ProcessEntry>> by_pid_;
};

// ---------------------------------------------------------------------------------------------
// Construction

ProcSource ProcSource::system() {
    ProcSource s;
    s.probe = [](pid_t pid) { return utils::process_exists(pid); };
    s.read_process = [](pid_t pid) { return utils::read_process(pid); };
    s.process_table = [] { return utils::process_table(); };
    s.port_owners = [](std::span<const std::uint16_t> ports, std::span<const pid_t> likely) {
        return utils::port_owners(ports, likely);
    };
    return s;
}

InstanceDiscovery::InstanceDiscovery(std::shared_ptr<InstanceStore> store,
                                     std::shared_ptr<ServiceController> controller, ProcSource proc)
    : store_(std::move(store)), controller_(std::move(controller)), proc_(std::move(proc)) {}

std::shared_ptr<InstanceDiscovery> InstanceDiscovery::create(
    std::shared_ptr<InstanceStore> store, std::shared_ptr<ServiceController> controller,
    ProcSource proc) {
    return std::make_shared<InstanceDiscovery>(std::move(store), std::move(controller),
                                               std::move(proc));
}

// ---------------------------------------------------------------------------------------------
// Verification

async::awaitable<Result<bool>> InstanceDiscovery::verify_instance(InstanceMarker marker) {
    Tables tables(proc_, recorded_ports(marker), likely_holders(marker));
    co_return verify(marker, tables);
}

Result<bool> InstanceDiscovery::verify(const InstanceMarker& marker, Tables& tables) const {
    if (auto valid = marker.validate(); !valid) {
        return Unexpected(KelvaneError::manifest("Invalid instance marker: " + valid.error()));
    }
    if (marker.is_binary()) return verify_binary(marker, tables);
    return verify_static(marker, tables);
}

bool InstanceDiscovery::is_recorded_process(const std::string& name,
                                            const ProcessInfo& process) const {
    const std::uint32_t recorded = process.pid;
    if (auto why = utils::reserved_target(recorded)) {
        KV_LOG_WARN(kTarget, "PID {} recorded for service '{}' cannot be its process: {}", recorded,
                    name, *why);
        return false;
    }
    const auto pid = static_cast<pid_t>(recorded);
    auto presence = proc_.probe(pid);
    if (!presence) {
        KV_LOG_WARN(kTarget, "Cannot verify process {}: {}", pid, presence.error().message());
        return false;
    }
    if (*presence == utils::Presence::Gone) {
        KV_LOG_DEBUG(kTarget, "Process {} does not exist", pid);
        return false;
    }
    // We may signal every process we started; one we may not signal is not ours.
    if (*presence == utils::Presence::NotOurs) {
        KV_LOG_WARN(kTarget, "Cannot verify process {} (permission denied)", pid);
        return false;
    }
    auto entry = proc_.read_process(pid);
    if (!entry) {
        KV_LOG_WARN(kTarget, "Cannot verify process {}: {}", pid, entry.error().message());
        return false;
    }
    if (!*entry) {
        KV_LOG_DEBUG(kTarget, "Process {} does not exist", pid);
        return false;
    }
    // A pid and its start time name one process: a recycled pid is another program.
    const utils::ProcessEntry& p = **entry;
    if (!started_together(p.start_time, process.started_at,
                          controller_->settings().start_time_tolerance)) {
        KV_LOG_WARN(kTarget,
                    "PID {} now belongs to another process than service '{}' (started at {}, "
                    "recorded {})",
                    pid, name, base::format_rfc3339(p.start_time),
                    base::format_rfc3339(process.started_at));
        return false;
    }
    // Services are started as leaders of their own group; a process that left it (or a pid that
    // never led one) is not what was recorded.
    if (p.pgrp != pid) {
        KV_LOG_WARN(kTarget, "PID {} of service '{}' does not lead its own process group ({})", pid,
                    name, p.pgrp);
        return false;
    }
    return true;
}

Result<bool> InstanceDiscovery::verify_binary(const InstanceMarker& marker, Tables& tables) const {
    const std::string& name = marker.service_name;
    const ProcessInfo& process = *marker.process;
    KV_LOG_DEBUG(kTarget, "Verifying binary service '{}' with PID {}", name, process.pid);
    if (!is_recorded_process(name, process)) {
        KV_LOG_DEBUG(kTarget,
                     "Process {} either no longer exists or identity doesn't match service '{}'",
                     process.pid, name);
        return false;
    }
    if (!process.port) return true;

    const std::uint16_t port = *process.port;
    const auto pid = static_cast<pid_t>(process.pid);
    auto owners = tables.owners(port);
    if (!owners) {
        KV_LOG_WARN(kTarget, "Failed to check port {} ownership: {}", port,
                    owners.error().message());
        return true;
    }
    if (owners->empty()) {
        // A service still starting has not bound its port yet; its process is alive and ours.
        KV_LOG_DEBUG(kTarget, "Port {} is not in use yet; PID {} of service '{}' is running", port,
                     pid, name);
        return true;
    }
    if (std::find(owners->begin(), owners->end(), pid) != owners->end()) {
        KV_LOG_DEBUG(kTarget, "Port {} is correctly owned by PID {}", port, pid);
        return true;
    }
    for (pid_t owner : *owners) {
        auto inside = tables.within_instance(owner, pid);
        if (!inside) {
            KV_LOG_WARN(kTarget, "Failed to check port {} ownership: {}", port,
                        inside.error().message());
            return true;
        }
        if (*inside) {
            KV_LOG_DEBUG(kTarget,
                         "Port {} is owned by child process {} of wrapper PID {} (wrapper service)",
                         port, owner, pid);
            return true;
        }
    }
    KV_LOG_WARN(kTarget, "Port {} is owned by different process {} (expected {} or its children)",
                port, owners->front(), pid);
    return false;
}

Result<bool> InstanceDiscovery::verify_static(const InstanceMarker& marker, Tables& tables) const {
    const StaticInfo& info = *marker.static_info;
    KV_LOG_DEBUG(kTarget, "Verifying static service '{}' at path: {}", marker.service_name,
                 shown(info.extracted_path));
    std::error_code ec;
    if (!fs::exists(fs::status(info.extracted_path, ec))) {
        KV_LOG_DEBUG(kTarget, "Static content path {} no longer exists",
                     shown(info.extracted_path));
        return false;
    }
    auto owners = tables.owners(info.port);
    if (!owners) {
        KV_LOG_WARN(kTarget, "Failed to check port {} ownership: {}", info.port,
                    owners.error().message());
        return true;
    }
    if (owners->empty()) {
        KV_LOG_WARN(kTarget, "Static service port {} is not in use", info.port);
        return false;
    }
    KV_LOG_DEBUG(kTarget, "Static service port {} is in use", info.port);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Adoption and rebuilt instances

Result<ServiceInstance> InstanceDiscovery::marker_to_instance(const InstanceMarker& marker) {
    return rebuild(marker, "recovered");
}

async::awaitable<Result<ServiceInstance>> InstanceDiscovery::adopt_process(InstanceMarker marker) {
    Tables tables(proc_, recorded_ports(marker), likely_holders(marker));
    co_return adopt(marker, tables);
}

Result<ServiceInstance> InstanceDiscovery::adopt(const InstanceMarker& marker,
                                                 Tables& tables) const {
    const std::string& name = marker.service_name;
    KV_LOG_INFO(kTarget, "Adopting service: {}", name);
    KV_TRY(bool alive, verify(marker, tables));
    if (!alive) {
        return Unexpected(KelvaneError::service(name, "Instance is no longer valid for adoption"));
    }
    KV_TRY(ServiceInstance instance, rebuild(marker, ""));
    const auto delay = instance.service.health_check.delay_duration();
    instance.status.health.next_check =
        base::now_utc() + (delay ? delay->to_chrono() : std::chrono::nanoseconds(0));
    KV_LOG_INFO(kTarget, "Successfully adopted service '{}' (PID: {}, Port: {})", name,
                debug_number(instance.status.pid), debug_number(instance.status.port));
    return instance;
}

// ---------------------------------------------------------------------------------------------
// The pass

async::awaitable<Result<InstanceMap>> InstanceDiscovery::discover() {
    KV_CO_TRY(DiscoveryPass pass, co_await discover_pass());
    co_return std::move(pass.running);
}

async::awaitable<Result<DiscoveryPass>> InstanceDiscovery::discover_pass() {
    KV_LOG_INFO(kTarget, "Starting instance discovery...");
    // No services directory means nothing was recorded (a data directory cleared by hand).
    const fs::path services_dir = store_->base_dir() / "services";
    auto recreate = [services_dir]() -> Result<void> {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(services_dir, ec))) return {};
        return base::make_dirs(services_dir, 0700, "Failed to create services directory");
    };
    ignore_error(co_await async::blocking(recreate),
                 "a directory that cannot be made fails the load below, with its own error");
    KV_CO_TRY(MarkerSnapshot markers, co_await store_->load_all_fresh());
    if (co_await unrecorded_may_exist(*markers)) {
        co_await controller_->stop_unrecorded(ServiceController::kUnrecordedGrace);
    }
    KV_LOG_INFO(kTarget, "Found {} instance markers to verify", markers->size());

    std::vector<std::uint16_t> ports;
    std::vector<pid_t> likely;
    for (const auto& [name, m] : *markers) {
        std::ranges::copy(recorded_ports(m), std::back_inserter(ports));
        append_likely_holders(m, likely);
    }
    Tables tables(proc_, std::move(ports), std::move(likely));
    InstanceMap running;
    std::vector<const InstanceMarker*> dead;
    for (const auto& [name, marker] : *markers) {
        KV_LOG_DEBUG(kTarget, "Verifying instance marker for service: {}", name);
        auto alive = verify(marker, tables);
        if (!alive) {
            KV_LOG_ERROR(kTarget, "Error verifying service '{}': {}", name,
                         alive.error().message());
            dead.push_back(&marker);
        } else if (!*alive) {
            KV_LOG_WARN(kTarget, "Service '{}' is no longer running", name);
            dead.push_back(&marker);
        } else {
            KV_LOG_INFO(kTarget, "Service '{}' is still running, adopting process", name);
            auto instance = adopt(marker, tables);
            if (instance) {
                running.emplace(name, std::move(*instance));
                KV_LOG_INFO(kTarget, "Successfully adopted service: {}", name);
            } else {
                KV_LOG_ERROR(kTarget, "Failed to adopt service '{}': {}", name,
                             instance.error().message());
                dead.push_back(&marker);
            }
        }
    }
    // The snapshot never changes under us (the store copies a map it has handed out).
    for (const InstanceMarker* marker : dead) {
        auto cleaned = co_await cleanup_dead_instance(*marker);
        if (!cleaned) {
            KV_LOG_ERROR(kTarget, "Failed to cleanup dead service '{}': {}", marker->service_name,
                         cleaned.error().message());
        }
    }
    KV_LOG_INFO(kTarget, "Instance discovery complete. Found {} running instances", running.size());
    {
        std::lock_guard lock(adopted_lock_);
        adopted_.clear();
        for (const auto& [name, marker] : *markers) {
            if (running.contains(name) && marker.is_binary())
                adopted_.emplace(name, *marker.process);
        }
    }
    DiscoveryPass pass{std::move(running), {}};
    for (const InstanceMarker* marker : dead) pass.dead.push_back(*marker);
    co_return pass;
}

async::awaitable<bool> InstanceDiscovery::unrecorded_may_exist(const MarkerMap& markers) {
    std::vector<std::pair<std::string, ProcessInfo>> vanished;
    {
        std::lock_guard lock(adopted_lock_);
        if (!std::exchange(looked_for_unrecorded_, true)) co_return true;
        for (const auto& [name, process] : adopted_) {
            if (!markers.contains(name)) vanished.emplace_back(name, process);
        }
    }
    // A stop removes the marker only once the process is gone: one still there lost its record.
    for (const auto& [name, process] : vanished) {
        if (is_recorded_process(name, process)) {
            KV_LOG_WARN(kTarget, "The marker of service '{}' vanished while PID {} still runs",
                        name, process.pid);
            co_return true;
        }
    }
    auto intents = co_await store_->load_intents();
    co_return !intents || !intents->empty();
}

// ---------------------------------------------------------------------------------------------
// Clean-up

async::awaitable<Result<void>> InstanceDiscovery::cleanup_dead_instance(InstanceMarker judged) {
    const std::string name = judged.service_name;
    KV_LOG_INFO(kTarget, "Cleaning up dead instance marker for service: {}", name);
    // Held until the marker is gone: a start or stop of this service waits, and one that saved a
    // marker before we got here is seen below.
    auto mutex = controller_->service_mutex(name);
    auto guard = co_await mutex->lock();
    // A marker that cannot be loaded has nothing to compare with: the file is removed all the
    // same (the store only fails for a name it refuses, which remove refuses too).
    auto recorded = co_await store_->load(name);
    if (recorded && *recorded) {
        if (!same_instance(**recorded, judged)) {
            KV_LOG_INFO(kTarget,
                        "Instance marker for service '{}' was replaced since it was judged dead; "
                        "keeping it",
                        name);
            co_return Result<void>{};
        }
        if (const auto& info = (*recorded)->static_info) {
            co_await remove_static_content(name, *info);
        }
    }
    KV_CO_TRY_VOID(co_await store_->remove(name));
    KV_LOG_INFO(kTarget, "Cleaned up dead instance marker for service: {}", name);
    co_return Result<void>{};
}

async::awaitable<void> InstanceDiscovery::remove_static_content(const std::string& name,
                                                                const StaticInfo& info) const {
    const fs::path path = info.extracted_path;
    std::error_code ec;
    if (!fs::exists(fs::status(path, ec))) co_return;
    // A marker file is data on disk: its path may not name a tree the controller did not make.
    if (!in_artifact_cache(path, controller_->cache_dir(), name)) {
        KV_LOG_WARN(kTarget,
                    "Not removing static content at {}: it lies outside the artifact cache of "
                    "service '{}'",
                    shown(path), name);
        co_return;
    }
    KV_LOG_DEBUG(kTarget, "Removing extracted static content at: {}", shown(path));
    auto job = [path]() -> std::error_code {
        std::error_code e;
        fs::remove_all(path, e);
        return e;
    };
    if (const std::error_code failed = co_await async::blocking(job)) {
        KV_LOG_WARN(kTarget, "Failed to remove static content at {}: {}", shown(path),
                    failed.message());
    }
}

}  // namespace kelvane::reconciler
