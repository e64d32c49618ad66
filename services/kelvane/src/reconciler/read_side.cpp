#include "reconciler/read_side.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "reconciler/discovery.hpp"

namespace kelvane::reconciler {
namespace {

constexpr std::string_view kTarget = "kelvane::reconciler::read_side";

// The last `n` lines of a log file as entries; no entries when the file is not there.
Result<std::vector<LogEntry>> tail_entries(const std::filesystem::path& path, std::size_t n,
                                           const std::string& level, LogSource source,
                                           UtcTime stamp) {
    std::vector<LogEntry> out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return out;
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Unexpected(KelvaneError::io_errno(errno));
    auto bytes = base::read_all(fd.get());
    if (!bytes) return Unexpected(KelvaneError::io_errno(bytes.error()));
    std::vector<std::string_view> lines;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
        lines.push_back(line);
    }
    // Our rule: a service's output is shown whatever bytes it wrote. An ill-formed byte becomes
    // U+FFFD in its line; it never fails the listing, so one bad write cannot hide the rest.
    const std::size_t skip = lines.size() > n ? lines.size() - n : 0;
    for (std::size_t i = skip; i < lines.size(); ++i)
        out.push_back(LogEntry{stamp, level, base::to_utf8_lossy(lines[i]), source});
    return out;
}

// A recorded instance as the list shows it; one that cannot be rebuilt is left out.
void append_recorded(std::vector<ServiceInstance>& out, const std::string& name,
                     const InstanceMarker& marker, std::string_view what) {
    auto converted = InstanceDiscovery::marker_to_instance(marker);
    if (converted)
        out.push_back(std::move(*converted));
    else
        KV_LOG_WARN(kTarget, "Failed to convert {} for {}: {}", what, name,
                    converted.error().message());
}

std::optional<ServiceState> recorded_state(const InstanceMarker& marker) {
    auto converted = InstanceDiscovery::marker_to_instance(marker);
    if (!converted) return std::nullopt;
    return converted->status.state;
}

void count_one(ReconcilerStatus& status, std::optional<ServiceState> state) {
    ++status.services_total;
    switch (state.value_or(ServiceState::Stopped)) {
        case ServiceState::Running:
            ++status.services_running;
            break;
        case ServiceState::Starting:
            ++status.services_starting;
            break;
        case ServiceState::Failed:
            ++status.services_failed;
            break;
        case ServiceState::Stopped:
        case ServiceState::Stopping:
            ++status.services_stopped;
            break;
    }
}

}  // namespace

ServiceStatus unrecorded_status(const manifest::Service& service, ServiceRecords::View seen) {
    ServiceStatus s;
    if (auto* b = service.config.as_binary()) s.port = b->port;
    if (auto* st = service.config.as_static()) s.port = st->port;
    if (seen.start_error) {
        s.state = ServiceState::Failed;
        s.error_message = std::move(seen.start_error);
    }
    if (seen.restart) s.restart = *seen.restart;
    return s;
}

std::optional<ServiceInstance> shown_service(std::optional<manifest::Service> declared,
                                             const std::optional<InstanceMarker>& marker,
                                             ServiceRecords::View seen) {
    if (declared) {
        if (marker) {
            if (auto converted = InstanceDiscovery::marker_to_instance(*marker))
                return ServiceInstance{std::move(*declared), converted->status};
        }
        ServiceStatus status = unrecorded_status(*declared, std::move(seen));
        return ServiceInstance{std::move(*declared), std::move(status)};
    }
    if (!marker) return std::nullopt;
    auto converted = InstanceDiscovery::marker_to_instance(*marker);
    if (!converted) return std::nullopt;
    return std::move(*converted);
}

std::vector<ServiceInstance> shown_services(const std::optional<manifest::Manifest>& manifest,
                                            const MarkerMap& markers,
                                            const ServiceRecords& records) {
    std::vector<ServiceInstance> out;
    if (!manifest) {
        for (const auto& [name, marker] : markers) append_recorded(out, name, marker, "marker");
        return out;
    }
    for (const auto& [name, service] : manifest->services) {
        ServiceStatus status = unrecorded_status(service, records.view(name));
        if (auto it = markers.find(name); it != markers.end()) {
            auto converted = InstanceDiscovery::marker_to_instance(it->second);
            if (converted)
                status = converted->status;
            else
                KV_LOG_WARN(kTarget, "Failed to convert marker for {}: {}, using Stopped status",
                            name, converted.error().message());
        }
        out.push_back(ServiceInstance{service, std::move(status)});
    }
    for (const auto& [name, marker] : markers)
        if (!manifest->services.contains(name))
            append_recorded(out, name, marker, "orphaned marker");
    return out;
}

void count_services(ReconcilerStatus& status, const std::optional<manifest::Manifest>& manifest,
                    const MarkerMap& markers, const ServiceRecords& records) {
    if (!manifest) {
        for (const auto& [name, marker] : markers) count_one(status, recorded_state(marker));
        return;
    }
    for (const auto& [name, service] : manifest->services) {
        auto it = markers.find(name);
        std::optional<ServiceState> state;
        if (it != markers.end()) state = recorded_state(it->second);
        if (!state && records.start_error(name)) state = ServiceState::Failed;
        count_one(status, state);
    }
    for (const auto& [name, marker] : markers)
        if (!manifest->services.contains(name)) count_one(status, recorded_state(marker));
    status.manifest_version = manifest->version;
}

Result<std::vector<LogEntry>> read_log_tails(const ServiceStatus& status, std::size_t lines,
                                             UtcTime stamp) {
    std::vector<LogEntry> out;
    if (status.stdout_path) {
        KV_TRY(auto entries,
               tail_entries(*status.stdout_path, lines, "info", LogSource::Stdout, stamp));
        out = std::move(entries);
    }
    if (status.stderr_path) {
        KV_TRY(auto entries,
               tail_entries(*status.stderr_path, lines, "error", LogSource::Stderr, stamp));
        out.insert(out.end(), entries.begin(), entries.end());
    }
    return out;
}

}  // namespace kelvane::reconciler
