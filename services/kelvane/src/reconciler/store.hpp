// InstanceStore: the instance markers on disk, one `instance.json` per service, plus a short-lived
// in-memory snapshot of all of them.
//
//   <base_dir>/services/<name>/instance.json     the marker (pretty JSON, mode 0600)
//   <base_dir>/services/<name>/restart.json      the restart record of a service that has no
//                                                marker, while a crash restart is pending
//   <base_dir>/services/<name>/intent.json       the intent record of a start in progress:
//                                                written before the spawn, removed once the
//                                                marker is saved (pretty JSON, mode 0600)
//   <base_dir>/services/<name>/                  the service directory (created 0700)
//
//   KV_CO_TRY(auto store, co_await InstanceStore::create(config.data_dir));
//   KV_CO_TRY_VOID(co_await store->save(marker));         // atomic replace, then snapshot
//   KV_CO_TRY(auto m, co_await store->load("web"));         // optional<InstanceMarker>
//   KV_CO_TRY(auto all, co_await store->load_all());        // shared read-only map
//
// Snapshot: `load_all` answers from the last full scan while it is younger than `cache_ttl`
// (2 s); `load_all_fresh` always scans and refreshes it. `load` answers from the snapshot
// whenever it holds the name, however old; with no snapshot, a `load` that reads a file installs
// a one-entry snapshot. `save` and `remove` edit an existing snapshot (copy-on-write: maps
// handed out never change) and never create one.
//
// What is refused: a name that is empty, ".", "..", or holds "/" or NUL never reaches the file
// system (`load` yields none, `save` and `remove` fail with a Manifest error). Markers are
// validated after every read and before every write.
//
// Unusable markers: a file whose content is not UTF-8, does not parse, fails validation, or
// names another service than its directory is logged and removed, but only when it is still the
// file that was read (same device, inode, size and modification time), so a concurrent save is
// never deleted. A file that cannot be read for any other reason (EIO, EMFILE, EACCES, a
// directory in its place) is logged at ERROR and left in place; the next scan tries again.
//
// Concurrency: shared by many tasks; the only lock is the snapshot's async read-write lock, held
// for in-memory steps only. File work runs on the blocking pool and completes even when the
// caller is abandoned. Operations on one name are not serialised (the controller does that).
// Log target "kelvane::reconciler::store".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/async/rwlock.hpp"
#include "error/error.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler {

// Service name -> marker; iteration order is unspecified.
using MarkerMap = std::unordered_map<std::string, InstanceMarker>;
// A snapshot handed out: never changed after it was handed out.
using MarkerSnapshot = std::shared_ptr<const MarkerMap>;

// What a start is about to launch: the service and the instance tag its process will carry
// (instance_tag.hpp). Found without a marker beside it, it tells that a start was cut short
// between its spawn and its marker save, and which tag to look for.
struct IntentRecord {
    std::string service_name;
    std::string instance_tag;
    UtcTime written_at{};
    bool operator==(const IntentRecord&) const = default;
};

struct StoreOptions {
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Age limit of the snapshot for load_all.
    std::chrono::nanoseconds cache_ttl = std::chrono::seconds(2);
    // The monotonic clock that stamps and ages snapshots; steady_clock::now when empty.
    Clock clock;
    // Test seam: called on the blocking pool with the path of an unusable marker file just
    // before it is checked and removed.
    std::function<void(const std::filesystem::path&)> before_removal;
    // Test seam: awaited by `load` once it has read a marker file, before it caches it.
    std::function<async::awaitable<void>(const std::string&)> after_read;
};

class InstanceStore {
public:
    // Creates <base_dir>/services (and missing parents, 0700). Error: FileSystem at the services
    // directory, "Failed to create services directory: {e}". Logs DEBUG
    // "Initialized InstanceStore at: {base_dir}".
    static async::awaitable<Result<std::shared_ptr<InstanceStore>>> create(
        std::filesystem::path base_dir, StoreOptions options = {});

    // <base_dir>/services/<name>/instance.json; a refused name gives a Manifest error
    // ("Invalid service name ...").
    Result<std::filesystem::path> marker_path(std::string_view name) const;

    // All consistent markers, from the snapshot when it is young enough. A services directory
    // that cannot be listed: FileSystem "Failed to read services directory: {e}"; an error while
    // listing: Io. The snapshot is unchanged on failure.
    async::awaitable<Result<MarkerSnapshot>> load_all();
    async::awaitable<Result<MarkerSnapshot>> load_all_fresh();

    // The caller's copy of one marker, or none; never an error (failures are logged).
    async::awaitable<Result<std::optional<InstanceMarker>>> load(std::string name);

    // Touches and validates a copy, writes it atomically (0600), then updates the snapshot.
    // Errors: Manifest "Invalid instance marker: {reason}"; Serialization "Failed to serialize
    // instance marker: {e}"; FileSystem for the directory, temporary file and rename steps.
    async::awaitable<Result<void>> save(InstanceMarker marker);

    // Drops the snapshot entry, removes the marker file (FileSystem "Failed to delete marker
    // file: {e}"), then the service directory if it is empty. Logs INFO "Deleted instance marker
    // for service: {name}", also when there was no file.
    async::awaitable<Result<void>> remove(std::string name);

    // The restart record kept while the service has no marker (it crashed and waits for its
    // restart, or its start failed), so that a run that is killed meanwhile does not take it
    // with it. Written atomically (0600, the service directory created 0700). Loading gives
    // none when there is no file; a file that does not parse is logged and removed. Removing
    // leaves the service directory only when it is empty. Errors: as `save` and `remove`, with
    // "Failed to delete restart record file: {e}"; a refused name as `marker_path`.
    async::awaitable<Result<void>> save_restart_record(std::string name, RestartInfo record);
    async::awaitable<Result<std::optional<RestartInfo>>> load_restart_record(std::string name);
    async::awaitable<Result<void>> remove_restart_record(std::string name);

    // The intent record of a start (see IntentRecord): written atomically (0600, the service
    // directory created 0700) before the spawn and removed after the marker save. Loading lists
    // every service directory's record, by name; a file that does not parse, or names another
    // service than its directory, is logged and removed. Removing leaves the service directory
    // only when it is empty. Errors: as `save_restart_record`, with "Failed to delete intent
    // record file: {e}"; a missing services directory lists nothing.
    async::awaitable<Result<void>> save_intent(IntentRecord record);
    async::awaitable<Result<std::vector<IntentRecord>>> load_intents();
    async::awaitable<Result<void>> remove_intent(std::string name);

    // Reads, parses and validates one marker file (no name comparison). Errors: FileSystem
    // "Failed to read marker file: {e}"; Serialization "Failed to parse marker file {path}: {e}";
    // Manifest "Invalid marker in {path}: {reason}".
    static async::awaitable<Result<InstanceMarker>> load_marker_from_file(
        std::filesystem::path path);

    const std::filesystem::path& base_dir() const { return base_dir_; }
    std::chrono::nanoseconds cache_ttl() const { return cache_ttl_; }

    // Use `create`; public for std::make_shared only.
    InstanceStore(std::filesystem::path base_dir, StoreOptions options);

private:
    struct Snapshot {
        std::shared_ptr<MarkerMap> map;
        std::chrono::steady_clock::time_point stamp;
    };

    async::awaitable<Result<MarkerSnapshot>> load_all_internal(bool use_cache);
    Result<std::filesystem::path> restart_record_path(std::string_view name) const;
    Result<std::filesystem::path> intent_path(std::string_view name) const;
    std::chrono::steady_clock::time_point now() const;
    // The snapshot's map, copied first when a caller still holds it. Under the write lock.
    MarkerMap& writable_map();

    std::filesystem::path base_dir_;
    std::chrono::nanoseconds cache_ttl_;
    StoreOptions::Clock clock_;
    std::function<void(const std::filesystem::path&)> before_removal_;
    std::function<async::awaitable<void>(const std::string&)> after_read_;
    async::RwLock lock_;
    std::optional<Snapshot> snapshot_;  // guarded by lock_
    // Saves and removals so far, guarded by lock_: a load caches what it read only when none came
    // between its look-up and its fill, so a marker removed meanwhile never comes back.
    std::uint64_t changes_ = 0;
};

}  // namespace kelvane::reconciler
