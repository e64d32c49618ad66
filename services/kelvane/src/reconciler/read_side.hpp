// Read side: what is shown of each service, joined from the manifest, the markers and the
// service records. It starts, stops and saves nothing.
//
//   ShownServices all = show(&manifest, markers, views);   // the list, its JSON, the counts
//   const ServiceInstance& web = all.services[*all.find("web")];
//
//   ReadModel model({&manifest_published, &store->published(), &records.shown()});
//   std::shared_ptr<const ShownServices> now = model.current();   // any thread, no wait
//
// A manifest service is shown with its declared definition: with the status of its marker when
// the marker can be rebuilt into an instance (Running), otherwise Stopped on its declared port,
// or Failed with the error of its last start as `error_message`; while it waits for a crash
// restart, with the restart record it waits with. A marker without manifest service (or with
// no manifest at all) is shown as recorded; one that cannot be rebuilt is left out, with a WARN.
// The status counts follow the same rules.
//
// ReadModel: the join of the latest published manifest, markers and record views, made once per
// change of any of them (on the first read after it), not per read; a read compares the three
// versions and answers the join made from them. A read that begins after a change returns has
// the change. Nothing is shown (null) until the store has published a full scan. Each shown
// instance carries its compact JSON text (made once with the join), or the reason it cannot be
// written; none of it depends on the time or the request.
//
// Log tails (`read_log_tails`): the last `lines` lines of the stdout then the stderr log file of
// the status; a file that is not there gives no lines; bytes that are not UTF-8 are shown as
// U+FFFD; only a file that cannot be opened or read fails (Io). Every entry carries `stamp`.
// A blocking call: run it on the blocking pool.
//
// Pure apart from that read and the log (target "kelvane::reconciler::read_side"); callable
// from any thread. ReadModel's lock is held for in-memory steps only (a join, a pointer copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/published.hpp"
#include "error/error.hpp"
#include "manifest/manifest.hpp"
#include "reconciler/service_records.hpp"
#include "reconciler/store.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler {

inline constexpr std::size_t kDefaultLogLines = 100;

// The status of a manifest service without a usable marker.
ServiceStatus unrecorded_status(const manifest::Service& service, ServiceRecords::View seen);

// Every service as shown, with what the API answers of it.
struct ShownServices {
    // The manifest's in its order, then the recorded ones it lacks.
    std::vector<ServiceInstance> services;
    // Beside each service: its compact JSON, or why it cannot be written (a recorded path that
    // is not UTF-8), as reconciler::to_json gives them.
    std::vector<std::expected<std::string, std::string>> json;
    // The totals, the per-state counts and the manifest's version; the loop's fields unset.
    ReconcilerStatus counts;

    // The index in `services` of the service of that name, if shown.
    std::optional<std::size_t> find(std::string_view name) const;

    std::map<std::string, std::size_t, std::less<>> index;  // name -> place in `services`
};

// The one join of the read side; `manifest` may be null (no manifest set).
ShownServices show(const manifest::Manifest* manifest, const MarkerMap& markers,
                   const ServiceRecords::Views& records);

class ReadModel {
public:
    struct Sources {
        const base::Published<manifest::Manifest>* manifest;
        const base::Published<MarkerMap>* markers;
        const base::Published<ServiceRecords::Views>* records;
    };

    explicit ReadModel(Sources sources) : sources_(sources) {}

    // The join of the sources as they are now; null until markers are published.
    std::shared_ptr<const ShownServices> current() const;

private:
    struct Versions {
        std::uint64_t manifest = 0, markers = 0, records = 0;
        bool operator==(const Versions&) const = default;
    };

    Sources sources_;
    mutable std::mutex build_mutex_;  // one join at a time; held for the join (in memory)
    mutable std::mutex mutex_;        // guards the two below; held for a copy
    mutable Versions built_versions_;
    mutable std::shared_ptr<const ShownServices> built_;
};

Result<std::vector<LogEntry>> read_log_tails(const ServiceStatus& status, std::size_t lines,
                                             UtcTime stamp);

}  // namespace kelvane::reconciler
