// Read side: what is shown of each service, joined from the manifest, the markers and the
// service records. It starts, stops and saves nothing.
//
//   ServiceInstance shown = *shown_service(declared, marker, records.view("web"));
//   std::vector<ServiceInstance> all = shown_services(manifest, markers, records);
//
// A manifest service is shown with its declared definition: with the status of its marker when
// the marker can be rebuilt into an instance (Running), otherwise Stopped on its declared port,
// or Failed with the error of its last start as `error_message`; while it waits for a crash
// restart, with the restart record it waits with. A marker without manifest service (or with
// no manifest at all) is shown as recorded; one that cannot be rebuilt is left out, with a WARN.
// The status counts follow the same rules.
//
// Log tails (`read_log_tails`): the last `lines` lines of the stdout then the stderr log file of
// the status; a file that is not there gives no lines; bytes that are not UTF-8 are shown as
// U+FFFD; only a file that cannot be opened or read fails (Io). Every entry carries `stamp`.
// A blocking call: run it on the blocking pool.
//
// Pure apart from that read and the log (target "kelvane::reconciler::read_side"); callable
// from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "manifest/manifest.hpp"
#include "reconciler/service_records.hpp"
#include "reconciler/store.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler {

inline constexpr std::size_t kDefaultLogLines = 100;

// The status of a manifest service without a usable marker.
ServiceStatus unrecorded_status(const manifest::Service& service, ServiceRecords::View seen);

// One service, declared or only recorded; nothing when neither shows it.
std::optional<ServiceInstance> shown_service(std::optional<manifest::Service> declared,
                                             const std::optional<InstanceMarker>& marker,
                                             ServiceRecords::View seen);

// Every service: the manifest's in its order, then the recorded ones it lacks.
std::vector<ServiceInstance> shown_services(const std::optional<manifest::Manifest>& manifest,
                                            const MarkerMap& markers,
                                            const ServiceRecords& records);

// The totals and per-state counts of `status`, and the manifest's version.
void count_services(ReconcilerStatus& status, const std::optional<manifest::Manifest>& manifest,
                    const MarkerMap& markers, const ServiceRecords& records);

Result<std::vector<LogEntry>> read_log_tails(const ServiceStatus& status, std::size_t lines,
                                             UtcTime stamp);

}  // namespace kelvane::reconciler
