#include "reconciler/service_records.hpp"

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "utils/proc_tables.hpp"

namespace kelvane::reconciler {
namespace {

constexpr std::string_view kTarget = "kelvane::reconciler::service_records";

}  // namespace

ServiceRecords::ServiceRecords(std::shared_ptr<InstanceStore> store,
                               std::shared_ptr<ServiceController> controller)
    : store_(std::move(store)), controller_(std::move(controller)) {}

namespace {

template <typename E>
ServiceRecords::View view_of(const E& e) {
    return ServiceRecords::View{e.seen_running, e.stopped_on_request, e.restart, e.start_error};
}

}  // namespace

ServiceRecords::View ServiceRecords::view(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return {};
    return view_of(it->second);
}

void ServiceRecords::publish_locked() {
    auto views = std::make_shared<Views>();
    for (const auto& [name, e] : entries_) views->emplace_hint(views->end(), name, view_of(e));
    shown_.set(std::move(views));
}

std::optional<RestartInfo> ServiceRecords::restart_record(const std::string& name) const {
    return view(name).restart;
}

std::optional<std::string> ServiceRecords::start_error(const std::string& name) const {
    return view(name).start_error;
}

bool ServiceRecords::is_stopped_on_request(const std::string& name) const {
    return view(name).stopped_on_request;
}

std::shared_ptr<async::Mutex> ServiceRecords::handling(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto& slot = handling_[name];
    if (!slot) slot = std::make_shared<async::Mutex>();
    return slot;
}

async::awaitable<void> ServiceRecords::pass_seen(const DiscoveryPass& pass,
                                                 const manifest::Manifest& manifest) {
    std::optional<Result<UtcTime>> boot;  // read only when a record may be taken over
    if (!pass.dead.empty()) boot = utils::boot_time();
    std::vector<std::pair<std::string, RestartInfo>> unmarked;
    std::vector<std::string> forgotten;
    std::vector<std::string> look_up;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [name, instance] : pass.running) entries_[name].seen_running = true;
        for (const InstanceMarker& marker : pass.dead) take_over_marker(marker, *boot);
        // Left the manifest: back again later, the service starts afresh. Only the request
        // flag outlives it, as the request was the user's.
        for (auto it = entries_.begin(); it != entries_.end();) {
            Entry& e = it->second;
            if (manifest.services.contains(it->first)) {
                ++it;
                continue;
            }
            if (e.restart) forgotten.push_back(it->first);
            e.seen_running = false;
            e.restart.reset();
            e.start_error.reset();
            if (!e.stopped_on_request && !e.looked_up)
                it = entries_.erase(it);
            else
                ++it;
        }
        // A crashed instance's marker is gone with the pass: its record waits in its file.
        for (const InstanceMarker& marker : pass.dead) {
            auto it = entries_.find(marker.service_name);
            if (marker.is_binary() && it != entries_.end() && it->second.restart &&
                it->second.restart->count > 0)
                unmarked.emplace_back(it->first, *it->second.restart);
        }
        for (const auto& [name, service] : manifest.services) {
            if (pass.running.contains(name)) continue;
            Entry& e = entries_[name];
            if (e.seen_running || e.restart || e.looked_up) continue;
            e.looked_up = true;
            look_up.push_back(name);
        }
        publish_locked();
    }
    for (const auto& [name, record] : unmarked)
        if (auto saved = co_await store_->save_restart_record(name, record); !saved)
            KV_LOG_WARN(kTarget, "Failed to save restart record for {}: {}", name,
                        saved.error().message());
    for (const auto& name : forgotten) co_await drop_file(name);
    if (!look_up.empty() && !boot) boot = utils::boot_time();
    for (const auto& name : look_up) co_await take_over_file(name, *boot);
}

async::awaitable<void> ServiceRecords::started(const std::string& name,
                                               std::optional<RestartInfo> advanced) {
    {
        std::lock_guard lock(mutex_);
        Entry& e = entries_[name];
        e.seen_running = true;
        e.start_error.reset();
        if (advanced) e.restart = *advanced;
        publish_locked();
    }
    if (advanced) co_await drop_file(name);
}

void ServiceRecords::restarted(const std::string& name, const RestartInfo& record) {
    std::lock_guard lock(mutex_);
    Entry& e = entries_[name];
    e.seen_running = true;
    e.start_error.reset();
    e.restart = record;
    publish_locked();
}

async::awaitable<void> ServiceRecords::start_failed(const std::string& name, std::string error,
                                                    std::optional<RestartInfo> advanced) {
    {
        std::lock_guard lock(mutex_);
        Entry& e = entries_[name];
        e.start_error = std::move(error);
        if (advanced) e.restart = *advanced;
        publish_locked();
    }
    if (advanced) co_await save_record(name, *advanced);
}

void ServiceRecords::settled(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end() || !it->second.restart) return;
    it->second.restart.reset();
    publish_locked();
}

async::awaitable<void> ServiceRecords::stopped_on_request(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        Entry& e = entries_[name];
        e.stopped_on_request = true;
        e.seen_running = false;
        e.restart.reset();
        publish_locked();
    }
    co_await drop_file(name);
}

async::awaitable<void> ServiceRecords::started_on_request(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        Entry& e = entries_[name];
        e.stopped_on_request = false;
        e.seen_running = true;
        e.restart.reset();
        e.start_error.reset();
        publish_locked();
    }
    co_await drop_file(name);
}

async::awaitable<void> ServiceRecords::stopped_by_orchestrator() {
    std::vector<std::string> files;
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, e] : entries_) {
            if (e.restart) files.push_back(name);
            e.seen_running = false;
            e.restart.reset();
            e.start_error.reset();
        }
        publish_locked();
    }
    for (const auto& name : files) co_await drop_file(name);
}

async::awaitable<void> ServiceRecords::save_record(const std::string& name, RestartInfo record) {
    auto mutex = controller_->service_mutex(name);
    auto guard = co_await mutex->lock();
    auto marker = co_await store_->load(name);
    Result<void> saved;
    if (marker && *marker) {
        InstanceMarker updated = std::move(**marker);
        updated.restart = record;
        saved = co_await store_->save(updated);
    } else {
        // No instance to carry it (the start failed): it waits on disk for the next start.
        saved = co_await store_->save_restart_record(name, record);
    }
    if (!saved)
        KV_LOG_WARN(kTarget, "Failed to save restart record for {}: {}", name,
                    saved.error().message());
}

async::awaitable<void> ServiceRecords::drop_file(const std::string& name) {
    if (auto removed = co_await store_->remove_restart_record(name); !removed)
        KV_LOG_WARN(kTarget, "Failed to remove restart record of {}: {}", name,
                    removed.error().message());
}

// A restart record on disk outlived the run that wrote it: that run was killed while the
// service waited for a crash restart, or after its start failed. A record of this boot goes on
// as the dead marker's does (see take_over_marker); one of an earlier boot is dropped.
async::awaitable<void> ServiceRecords::take_over_file(const std::string& name,
                                                      const Result<UtcTime>& boot) {
    auto loaded = co_await store_->load_restart_record(name);
    if (!loaded) {
        KV_LOG_WARN(kTarget, "Failed to read restart record of {}: {}", name,
                    loaded.error().message());
        co_return;
    }
    if (!*loaded) co_return;
    const RestartInfo& record = **loaded;
    if (boot && record.last_restart && *record.last_restart >= *boot) {
        std::lock_guard lock(mutex_);
        Entry& e = entries_[name];
        if (e.seen_running || e.restart) co_return;
        KV_LOG_INFO(kTarget,
                    "Service '{}' waited for a restart; taking over its restart record ({})", name,
                    record.count);
        e.seen_running = true;
        e.restart = record;
        publish_locked();
        co_return;
    }
    co_await drop_file(name);
}

// The marker of a binary instance that ended unwatched is all that is left of its restart
// record: the orchestrator that ran it was killed or crashed, and this run has not seen the
// service yet. It ended all the same, so it counts as a crash, as it would have in that run, and
// its record goes on here: a crash loop keeps backing off and its count does not go back to
// zero. An instance started before the system booted ended with the machine, not by a crash: it
// starts afresh, as when the boot time cannot be read.
void ServiceRecords::take_over_marker(const InstanceMarker& marker, const Result<UtcTime>& boot) {
    if (!marker.is_binary()) return;
    Entry& e = entries_[marker.service_name];
    if (e.seen_running || e.restart) return;
    if (!boot || marker.process->started_at < *boot) return;
    KV_LOG_INFO(kTarget, "Service '{}' ended while unwatched; taking over its restart record ({})",
                marker.service_name, marker.restart.count);
    e.seen_running = true;
    e.restart = marker.restart;
}

}  // namespace kelvane::reconciler
