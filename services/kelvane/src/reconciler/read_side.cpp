/*
 * Builds the list of services that status readers see, and reads the tails of their logs. show
 * joins the manifest, the markers and the start records into instances, their JSON in the same
 * order, an index by name and counts per state. ReadModel::current keeps the last join and makes a
 * new one when the version of a source has changed. Readers share the result through a pointer to
 * const, so a later join does not alter what they hold. Log tails bypass this cache and are read
 * from disk on every call.
 */
#include "reconciler/read_side.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <tuple>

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
    // Any failed stat is treated as a log that does not exist yet and gives an empty list; a file
    // that is there but cannot be opened or read is an error.
    if (::stat(path.c_str(), &st) != 0) return out;
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Unexpected(KelvaneError::io_errno(errno));
    auto bytes = base::read_all(fd.get());
    if (!bytes) return Unexpected(KelvaneError::io_errno(bytes.error()));
    std::vector<std::string_view> lines;
    std::string_view rest = *bytes;
    // A final newline does not add an empty line: "a\nb" and "a\nb\n" both give two lines, while
    // an empty line in between is kept.
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // The carriage return goes only when a newline followed it; an unfinished last line keeps
        // its bytes as written.
        if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
        lines.push_back(line);
    }
    // Our rule: a service's output is shown whatever bytes it wrote. An ill-formed byte becomes
    // U+FFFD in its line; it never fails the listing, so one bad write cannot hide the rest.
    const std::size_t skip = lines.size() > n ? lines.size() - n : 0;
    // With 10 lines and n = 3, skip is 7 and indices 7 to 9 are kept. The size comparison above
    // avoids an unsigned wrap when the file has fewer than n lines. The entries share the caller's
    // stamp, as no time is taken from the text.
    for (std::size_t i = skip; i < lines.size(); ++i)
        out.push_back(LogEntry{stamp, level, base::to_utf8_lossy(lines[i]), source});
    return out;
}

// Raises the total together with one state counter, so the state counts add up to the total. A
// service that is stopping, or whose state is unknown, counts as stopped.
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
    // A start error makes the service Failed even though no instance was recorded; without one,
    // the state keeps its default. The view is taken by value, so the text can be moved out of it.
    if (seen.start_error) {
        s.state = ServiceState::Failed;
        s.error_message = std::move(seen.start_error);
    }
    if (seen.restart) s.restart = *seen.restart;
    return s;
}

namespace {

ServiceRecords::View view_in(const ServiceRecords::Views& records, const std::string& name) {
    auto it = records.find(name);
    return it == records.end() ? ServiceRecords::View{} : it->second;
}

void add_shown(ShownServices& out, const std::string& name, ServiceInstance instance) {
    // The size before the push is the slot the instance is about to take, so index, json and
    // services stay aligned. The JSON has to be made before the instance is moved away.
    out.index.emplace(name, out.services.size());
    out.json.push_back(to_json(instance, json::Style::Compact));
    out.services.push_back(std::move(instance));
}

// A recorded instance as the list shows it; one that cannot be rebuilt is left out of the list
// and counted as stopped.
void add_recorded(ShownServices& out, const std::string& name, const InstanceMarker& marker,
                  std::string_view what) {
    auto converted = InstanceDiscovery::marker_to_instance(marker);
    if (!converted) {
        KV_LOG_WARN(kTarget, "Failed to convert {} for {}: {}", what, name,
                    converted.error().message());
        count_one(out.counts, std::nullopt);
        return;
    }
    count_one(out.counts, converted->status.state);
    add_shown(out, name, std::move(*converted));
}

}  // namespace

std::optional<std::size_t> ShownServices::find(std::string_view name) const {
    auto it = index.find(name);
    if (it == index.end()) return std::nullopt;
    return it->second;
}

ShownServices show(const manifest::Manifest* manifest, const MarkerMap& markers,
                   const ServiceRecords::Views& records) {
    ShownServices out;
    if (!manifest) {
        for (const auto& [name, marker] : markers) add_recorded(out, name, marker, "marker");
        return out;
    }
    for (const auto& [name, service] : manifest->services) {
        const ServiceRecords::View seen = view_in(records, name);
        ServiceStatus status = unrecorded_status(service, seen);
        // A marker that converts replaces the whole status, including the start error and restart
        // record filled in above; one that does not leaves that status standing.
        if (auto it = markers.find(name); it != markers.end()) {
            auto converted = InstanceDiscovery::marker_to_instance(it->second);
            if (converted)
                status = converted->status;
            else
                KV_LOG_WARN(kTarget, "Failed to convert marker for {}: {}, using Stopped status",
                            name, converted.error().message());
        }
        count_one(out.counts, status.state);
        add_shown(out, name, ServiceInstance{service, std::move(status)});
    }
    // Instances whose service is no longer in the manifest are still listed and counted, after the
    // manifest's own services.
    for (const auto& [name, marker] : markers)
        if (!manifest->services.contains(name)) add_recorded(out, name, marker, "orphaned marker");
    out.counts.manifest_version = manifest->version;
    return out;
}

std::shared_ptr<const ShownServices> ReadModel::current() const {
    // Versions are taken from the same get() results as the values, so the stored versions
    // describe the data that was joined.
    const auto read = [this](Versions& v) {
        auto manifest = sources_.manifest->get();
        auto markers = sources_.markers->get();
        auto records = sources_.records->get();
        v = Versions{manifest.version, markers.version, records.version};
        return std::tuple{std::move(manifest.value), std::move(markers.value),
                          std::move(records.value)};
    };
    const auto built_for = [this](const Versions& v) -> std::shared_ptr<const ShownServices> {
        std::lock_guard lock(mutex_);
        return built_ && built_versions_ == v ? built_ : nullptr;
    };
    Versions v;
    auto sources = read(v);
    // Without markers there is nothing to join, so callers must be ready for a null result.
    if (!std::get<1>(sources)) return nullptr;
    if (auto built = built_for(v)) return built;
    // Readers that meet the same change wait for one join instead of each making its own.
    std::lock_guard build(build_mutex_);
    // The sources may have changed while this reader waited for the build lock. Reading them again
    // lets it either find the join that another reader just finished or build from the newer data.
    auto [manifest, markers, records] = read(v);
    if (auto built = built_for(v)) return built;
    static const ServiceRecords::Views kNoRecords;
    auto fresh = std::make_shared<const ShownServices>(
        show(manifest.get(), *markers, records ? *records : kNoRecords));
    // Taken only after the join, so other readers can check the cache while it runs. Pointer and
    // versions change under one lock, which keeps built_for from pairing a list with the wrong
    // versions. The order is build_mutex_ before mutex_; the reverse could deadlock.
    std::lock_guard lock(mutex_);
    built_ = fresh;
    built_versions_ = v;
    return fresh;
}

Result<std::vector<LogEntry>> read_log_tails(const ServiceStatus& status, std::size_t lines,
                                             UtcTime stamp) {
    std::vector<LogEntry> out;
    // The limit applies to each file: 100 lines can give 200 entries, stdout first, not merged by
    // time. If either read fails, the whole call fails and entries already collected are dropped.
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
