/*
 * Keeps up to three files for each service in services/<name>: the instance marker, the restart
 * record and the intent record. Only markers are cached, in `snapshot_`, which `lock_` guards and
 * `load_all` hands out as a shared map; the two records go to disk on every call. A save writes
 * the file first and then updates the cache, while a removal clears the cache both before and
 * after the file goes. `changes_` counts both, so that a `load` overtaken by one of them does not
 * cache what it read. Most file work runs through `async::blocking`, with the lock released.
 */
#include "reconciler/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/async/blocking.hpp"
#include "base/decode/document.hpp"
#include "base/decode/json_input.hpp"
#include "base/fs.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace kelvane::reconciler {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kelvane::reconciler::store";
// These three share one directory per service, so the `rmdir` after a removal succeeds only once
// the other files are gone too.
constexpr std::string_view kMarkerFile = "instance.json";
constexpr std::string_view kRestartFile = "restart.json";
constexpr std::string_view kIntentFile = "intent.json";

fs::path services_dir_of(const fs::path& base) { return base / "services"; }

// What identifies the file that was read, so that only that file is ever removed.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    // Needed beside the inode and size: a file rewritten in place with text of the same length
    // keeps both, and only its time tells the two contents apart.
    struct timespec mtime {};

    static FileId of(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    }
    bool operator==(const FileId& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// The outcome of reading one marker file.
struct FileRead {
    Result<InstanceMarker> marker;
    bool corrupt = false;      // the content is unusable: the file may be removed
    std::optional<FileId> id;  // the file that was read, when it could be opened
};

// Failures come in two kinds. A file that cannot be opened or read gives `corrupt` false and no
// `id`, and stays on disk. One whose content is not UTF-8, does not parse or does not validate
// gives `corrupt` true with its `id`. Callers rely on this: they dereference `id` only when
// `corrupt` is set or a marker was returned.
FileRead read_marker_file(const fs::path& path) {
    const auto read_failure = [&](int err) {
        return FileRead{std::unexpected(KelvaneError::file_system(
                            path, "Failed to read marker file: " + base::errno_text(err))),
                        false, std::nullopt};
    };
    // O_NONBLOCK: a FIFO in the marker's place must not hang the scan (no effect on files).
    auto fd = base::open_fd(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return read_failure(fd.error());
    struct stat st {};
    // Taken from the open descriptor, not the path, so the identity belongs to the file whose
    // bytes are read even if another is renamed into its place meanwhile.
    if (::fstat(fd->get(), &st) != 0) return read_failure(errno);
    // Opening a directory for reading succeeds, so it has to be turned away here.
    if (S_ISDIR(st.st_mode)) return read_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) {
        return FileRead{std::unexpected(KelvaneError::file_system(
                            path, "Failed to read marker file: not a regular file")),
                        false, std::nullopt};
    }
    auto read = base::read_all(fd->get(), static_cast<std::uint64_t>(st.st_size));
    if (!read) return read_failure(read.error());
    const std::string text = std::move(*read);
    // Starts out as corrupt, and each early return below keeps that; only a marker that passes
    // every check clears the flag at the end.
    FileRead out{InstanceMarker{}, true, FileId::of(st)};
    const std::string shown = base::display_path(path);
    if (!base::is_valid_utf8(text)) {
        out.marker = std::unexpected(KelvaneError::file_system(
            path, "Failed to read marker file: stream did not contain valid UTF-8"));
        return out;
    }
    auto marker = read_marker(text);
    if (!marker) {
        out.marker = std::unexpected(KelvaneError::serialization(
            fmt::format("Failed to parse marker file {}: {}", shown, marker.error())));
        return out;
    }
    if (auto ok = marker->validate(); !ok) {
        out.marker = std::unexpected(
            KelvaneError::manifest(fmt::format("Invalid marker in {}: {}", shown, ok.error())));
        return out;
    }
    out.marker = std::move(*marker);
    out.corrupt = false;
    return out;
}

using RemovalHook = std::function<void(const fs::path&)>;

// Removes `path` if it still is the file described by `id`; the error text otherwise.
std::optional<std::string> remove_if_unchanged(const fs::path& path, const FileId& id,
                                               const RemovalHook& hook) {
    // The hook runs before the check, so a change made during it is noticed and the file is kept.
    if (hook) hook(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::errno_text(errno);
    // Example: a marker is read as corrupt, then a save renames a new file over it. The path now
    // leads to another inode, the comparison fails and the new marker survives.
    if (!(FileId::of(st) == id)) return std::string("the file changed since it was read");
    if (::unlink(path.c_str()) != 0) return base::errno_text(errno);
    return std::nullopt;
}

// Any failure of `stat` counts as absent, which includes a dangling symlink and a parent directory
// that may not be searched.
bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// One full scan of the services directory (blocking; logs its per-entry events).
Result<MarkerMap> scan(const fs::path& services_dir, const RemovalHook& hook) {
    // A services directory that cannot be opened fails the whole scan, whereas trouble with a
    // single entry is logged or passed over and the other services still load.
    std::error_code ec;
    fs::directory_iterator it(services_dir, ec);
    if (ec) {
        return std::unexpected(KelvaneError::file_system(
            services_dir, "Failed to read services directory: " + ec.message()));
    }
    MarkerMap map;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(KelvaneError::io(ec));
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        if (!entry.is_directory(type_ec)) continue;  // follows symlinks
        const std::string name = entry.path().filename().native();
        if (name.empty() || !base::is_valid_utf8(name)) {
            KV_LOG_WARN(kTarget, "Skipping directory with invalid name: {}",
                        base::display_path(entry.path()));
            continue;
        }
        const fs::path file = entry.path() / kMarkerFile;
        // Not worth a log line: a service directory may hold only a restart or intent record.
        if (!path_exists(file)) continue;
        const std::string shown = base::display_path(file);
        FileRead read = read_marker_file(file);
        if (!read.marker) {
            KV_LOG_ERROR(kTarget, "Failed to load instance marker from {}: {}. Skipping.", shown,
                         read.marker.error().message());
            // A marker that merely could not be read stays, so a later scan can try it again.
            if (read.corrupt) {
                if (auto e = remove_if_unchanged(file, *read.id, hook)) {
                    KV_LOG_DEBUG(kTarget, "Failed to remove corrupt marker file {}: {}", shown, *e);
                }
            }
            continue;
        }
        // The directory name is the key, because every look-up builds its path from it. With
        // services/web/instance.json naming "api", the marker is filed under neither name and its
        // file is removed.
        if (read.marker->service_name != name) {
            KV_LOG_WARN(kTarget,
                        "Service name mismatch in {}: expected '{}', found '{}'. Removing "
                        "mismatched marker.",
                        shown, name, read.marker->service_name);
            if (auto e = remove_if_unchanged(file, *read.id, hook)) {
                KV_LOG_DEBUG(kTarget, "Failed to remove mismatched marker file {}: {}", shown, *e);
            }
            continue;
        }
        KV_LOG_INFO(kTarget, "Loaded instance marker for service: {}", name);
        map.insert_or_assign(name, std::move(*read.marker));
    }
    return map;
}

KelvaneError refused_name(const std::string& reason) { return KelvaneError::manifest(reason); }

}  // namespace

InstanceStore::InstanceStore(fs::path base_dir, StoreOptions options)
    : base_dir_(std::move(base_dir)),
      cache_ttl_(options.cache_ttl),
      clock_(std::move(options.clock)),
      before_removal_(std::move(options.before_removal)),
      after_read_(std::move(options.after_read)) {}

// The directory is made before the store exists, because `scan` treats a missing one as an error;
// a failure here yields no store at all.
async::awaitable<Result<std::shared_ptr<InstanceStore>>> InstanceStore::create(
    fs::path base_dir, StoreOptions options) {
    const fs::path services = services_dir_of(base_dir);
    auto job = [services] {
        return base::make_dirs(services, 0700, "Failed to create services directory");
    };
    KV_CO_TRY_VOID(co_await async::blocking(job));
    KV_LOG_DEBUG(kTarget, "Initialized InstanceStore at: {}", base::display_path(base_dir));
    co_return std::make_shared<InstanceStore>(std::move(base_dir), std::move(options));
}

// A clock given in the options replaces the steady clock for stamping and ageing the snapshot, so
// expiry can be driven without waiting.
std::chrono::steady_clock::time_point InstanceStore::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// The name becomes a path component, so it is checked before any path is built from it. "web"
// gives services/web/instance.json under the base directory; a refused name gives an error
// carrying the reason. The two functions below follow the same rule for their own files.
Result<fs::path> InstanceStore::marker_path(std::string_view name) const {
    if (auto refusal = base::check_service_name(name)) {
        return std::unexpected(refused_name(*refusal));
    }
    return services_dir_of(base_dir_) / fs::path(std::string(name)) / kMarkerFile;
}

Result<fs::path> InstanceStore::restart_record_path(std::string_view name) const {
    if (auto refusal = base::check_service_name(name)) {
        return std::unexpected(refused_name(*refusal));
    }
    return services_dir_of(base_dir_) / fs::path(std::string(name)) / kRestartFile;
}

Result<fs::path> InstanceStore::intent_path(std::string_view name) const {
    if (auto refusal = base::check_service_name(name)) {
        return std::unexpected(refused_name(*refusal));
    }
    return services_dir_of(base_dir_) / fs::path(std::string(name)) / kIntentFile;
}

// Copy on write: call it only with the write lock held and `snapshot_` set. If a caller still
// holds the map from `load_all`, the use count is 2 or more and the store moves to a private copy,
// so that caller's view never changes under it. With a count of 1 the map is changed in place. The
// stamp is kept either way, so an edit does not prolong the cache.
MarkerMap& InstanceStore::writable_map() {
    if (snapshot_->map.use_count() > 1) {
        snapshot_->map = std::make_shared<MarkerMap>(*snapshot_->map);
    }
    return *snapshot_->map;
}

async::awaitable<Result<MarkerSnapshot>> InstanceStore::load_all() {
    return load_all_internal(true);
}

// Skips only the look-up; the result still replaces the snapshot, so later cached calls profit
// from it.
async::awaitable<Result<MarkerSnapshot>> InstanceStore::load_all_fresh() {
    return load_all_internal(false);
}

async::awaitable<Result<MarkerSnapshot>> InstanceStore::load_all_internal(bool use_cache) {
    if (use_cache) {
        auto guard = co_await lock_.read();
        // The comparison is strict: with a lifetime of 5 s an age of 4.9 s is served and one of
        // exactly 5 s is scanned again. A lifetime of zero therefore turns this cache hit off.
        if (snapshot_ && now() - snapshot_->stamp < cache_ttl_) {
            KV_LOG_DEBUG(kTarget, "Returning cached instance markers ({} services)",
                         snapshot_->map->size());
            co_return MarkerSnapshot(snapshot_->map);
        }
    }
    auto job = [dir = services_dir_of(base_dir_), hook = before_removal_] {
        return scan(dir, hook);
    };
    // A failed scan returns here, leaving the earlier snapshot and its stamp as they were.
    KV_CO_TRY(MarkerMap map, co_await async::blocking(job));
    auto shared = std::make_shared<MarkerMap>(std::move(map));
    auto guard = co_await lock_.write();
    // Stamped after the scan, so a slow disk does not eat into the lifetime.
    snapshot_ = Snapshot{shared, now()};
    KV_LOG_DEBUG(kTarget, "Loaded {} instance markers from disk", shared->size());
    co_return MarkerSnapshot(std::move(shared));
}

// Reports every kind of failure as an empty result and a log line, never as an error: a refused
// name, an unreadable file, a corrupt one and a mismatched one all look like "no marker" to the
// caller.
async::awaitable<Result<std::optional<InstanceMarker>>> InstanceStore::load(std::string name) {
    auto path = marker_path(name);
    if (!path) {
        KV_LOG_WARN(kTarget, "Refusing to load an instance marker: {}", path.error().text());
        co_return std::nullopt;
    }
    std::uint64_t changes_seen = 0;
    {
        auto guard = co_await lock_.read();
        // A hit is returned whatever the snapshot's age, since the lifetime is tested only in
        // `load_all_internal`. A miss proves nothing and falls through to the disk.
        if (snapshot_) {
            if (auto it = snapshot_->map->find(name); it != snapshot_->map->end()) {
                KV_LOG_DEBUG(kTarget, "Returning cached instance marker for: {}", name);
                co_return it->second;
            }
        }
        // Read under the same lock as the look-up, so any save or removal that finishes afterwards
        // shows as a higher count.
        changes_seen = changes_;
    }
    if (!path_exists(*path)) {
        KV_LOG_DEBUG(kTarget, "No instance marker found for: {}", name);
        co_return std::nullopt;
    }
    auto read_job = [file = *path] { return read_marker_file(file); };
    FileRead read = co_await async::blocking(read_job);
    if (!read.marker) {
        // Without proof that the content is bad, the file is left alone; the cause may pass.
        if (!read.corrupt) {
            KV_LOG_ERROR(kTarget, "Failed to load marker for {}: {}. Skipping.", name,
                         read.marker.error().message());
            co_return std::nullopt;
        }
        KV_LOG_ERROR(kTarget, "Failed to load marker for {}: {}. Removing corrupt marker.", name,
                     read.marker.error().message());
        // The `id` from the read travels with the job, so a marker saved between the two jobs is
        // not deleted in place of the corrupt one.
        auto remove_job = [file = *path, id = *read.id, hook = before_removal_] {
            return remove_if_unchanged(file, id, hook);
        };
        if (auto e = co_await async::blocking(remove_job)) {
            KV_LOG_DEBUG(kTarget, "Failed to remove corrupt marker: {}", *e);
        }
        co_return std::nullopt;
    }
    if (read.marker->service_name != name) {
        KV_LOG_WARN(kTarget,
                    "Service name mismatch in marker: expected '{}', found '{}'. Removing marker.",
                    name, read.marker->service_name);
        auto remove_job = [file = *path, id = *read.id, hook = before_removal_] {
            return remove_if_unchanged(file, id, hook);
        };
        if (auto e = co_await async::blocking(remove_job)) {
            KV_LOG_DEBUG(kTarget, "Failed to remove mismatched marker: {}", *e);
        }
        co_return std::nullopt;
    }
    // No lock is held here, so the hook may itself save or remove this service and so bring about
    // the race handled below.
    if (after_read_) co_await after_read_(name);
    {
        // Example: the look-up saw 4 changes and a save has since made it 5. Neither branch runs,
        // and the saved marker in the cache is not overwritten by the older one.
        auto guard = co_await lock_.write();
        // A save or removal since the look-up may have outdated what was read: it is returned
        // (it was on disk a moment ago) but not cached.
        if (changes_ == changes_seen && snapshot_) {
            writable_map().insert_or_assign(name, *read.marker);
        } else if (changes_ == changes_seen) {
            snapshot_ = Snapshot{std::make_shared<MarkerMap>(), now()};
            snapshot_->map->emplace(name, *read.marker);
        }
    }
    KV_LOG_INFO(kTarget, "Loaded instance marker for service: {}", name);
    co_return std::move(*read.marker);
}

async::awaitable<Result<void>> InstanceStore::save(InstanceMarker marker) {
    // Comes before validation and serialisation, so the checked marker, the file and the cache
    // entry are all the same touched one.
    marker.touch();
    // An invalid marker must not reach the disk: the next read would class it as corrupt and
    // delete it.
    if (auto ok = marker.validate(); !ok) {
        co_return std::unexpected(KelvaneError::manifest("Invalid instance marker: " + ok.error()));
    }
    auto path = marker_path(marker.service_name);
    if (!path) {
        co_return std::unexpected(
            KelvaneError::manifest("Invalid instance marker: " + path.error().text()));
    }
    // The whole text is made before any file is touched.
    auto text = to_json(marker, json::Style::Pretty);
    if (!text) {
        co_return std::unexpected(
            KelvaneError::serialization("Failed to serialize instance marker: " + text.error()));
    }
    // The directory exists for every save but a service's first: it is made (and the write
    // tried again) only when the write fails without it.
    auto write_job = [file = *path, text = std::move(*text)]() -> Result<void> {
        auto written = base::atomic_write(file, text, 0600);
        std::error_code ec;
        // If the directory is there, the write failed for some other reason and that error is
        // returned without a second try. A service whose directory was dropped by `remove` takes
        // the longer way again.
        if (written || std::filesystem::is_directory(file.parent_path(), ec)) return written;
        KV_TRY_VOID(
            base::make_dirs(file.parent_path(), 0700, "Failed to create service directory"));
        return base::atomic_write(file, text, 0600);
    };
    KV_CO_TRY_VOID(co_await async::blocking(write_job));
    {
        auto guard = co_await lock_.write();
        // Counted only after the file is in place, and under the lock together with the cache
        // update. A failed write has returned before this and leaves both untouched.
        ++changes_;
        if (snapshot_) writable_map().insert_or_assign(marker.service_name, marker);
    }
    KV_LOG_DEBUG(kTarget, "Saved instance marker for service: {}", marker.service_name);
    co_return Result<void>{};
}

async::awaitable<Result<void>> InstanceStore::remove(std::string name) {
    auto path = marker_path(name);
    if (!path) co_return std::unexpected(path.error());
    {
        auto guard = co_await lock_.write();
        // Testing with `contains` first avoids copying a shared map when there is nothing to
        // erase. Erasing before the unlink stops look-ups from finding the entry while the file is
        // going.
        if (snapshot_ && snapshot_->map->contains(name)) writable_map().erase(name);
    }
    auto job = [file = *path]() -> Result<void> {
        // Removing a marker that does not exist succeeds. ENOENT is accepted as well because the
        // file may vanish between the check and the unlink.
        if (path_exists(file) && ::unlink(file.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(KelvaneError::file_system(
                file, "Failed to delete marker file: " + base::errno_text(errno)));
        }
        // Removes only an empty directory; one with log or temporary files stays.
        (void)::rmdir(file.parent_path().c_str());
        return {};
    };
    // The result is held back, not returned at once, so that the cache is cleared and the change
    // counted even when the unlink failed.
    auto removed = co_await async::blocking(job);
    {
        // A load that read the file before it went may have cached it since the erase above.
        auto guard = co_await lock_.write();
        // Makes a `load` that has read the file but not yet taken the lock give up caching it; the
        // erase below deals with one that was quicker.
        ++changes_;
        if (snapshot_ && snapshot_->map->contains(name)) writable_map().erase(name);
    }
    KV_CO_TRY_VOID(std::move(removed));
    KV_LOG_INFO(kTarget, "Deleted instance marker for service: {}", name);
    co_return Result<void>{};
}

// Touches neither the cache nor `changes_`, which belong to markers alone.
async::awaitable<Result<void>> InstanceStore::save_restart_record(std::string name,
                                                                  RestartInfo record) {
    KV_CO_TRY(fs::path file, restart_record_path(name));
    auto job = [file = std::move(file),
                text = to_json(record, json::Style::Pretty)]() -> Result<void> {
        // Made on every call, since this record may be the first file the service has; the write
        // needs the directory to exist.
        KV_TRY_VOID(
            base::make_dirs(file.parent_path(), 0700, "Failed to create service directory"));
        return base::atomic_write(file, text, 0600);
    };
    KV_CO_TRY_VOID(co_await async::blocking(job));
    KV_LOG_DEBUG(kTarget, "Saved restart record for service: {}", name);
    co_return Result<void>{};
}

async::awaitable<Result<std::optional<RestartInfo>>> InstanceStore::load_restart_record(
    std::string name) {
    KV_CO_TRY(fs::path file, restart_record_path(name));
    auto job = [file = std::move(file)]() -> Result<std::optional<RestartInfo>> {
        if (!path_exists(file)) return std::nullopt;
        // A read failure goes to the caller as an error and the file stays. Text that does not
        // parse is instead logged, deleted and reported as no record, so the same bad file is not
        // met twice.
        KV_TRY(std::string text, base::read_file(file, "Failed to read restart record file"));
        auto record = decode::from_json_text<RestartInfo>(text);
        if (record) return std::move(*record);
        KV_LOG_ERROR(kTarget, "Failed to parse restart record {}: {}. Removing it.",
                     base::display_path(file), record.error().message);
        (void)::unlink(file.c_str());
        return std::nullopt;
    };
    co_return co_await async::blocking(job);
}

async::awaitable<Result<void>> InstanceStore::remove_restart_record(std::string name) {
    KV_CO_TRY(fs::path file, restart_record_path(name));
    auto job = [file = std::move(file)]() -> Result<void> {
        // Removing an absent record counts as success. After a real removal `rmdir` is tried and
        // its result ignored: it fails harmlessly while a marker or any other file is left in the
        // directory.
        if (::unlink(file.c_str()) != 0) {
            if (errno == ENOENT) return {};
            return std::unexpected(KelvaneError::file_system(
                file, "Failed to delete restart record file: " + base::errno_text(errno)));
        }
        (void)::rmdir(file.parent_path().c_str());
        return {};
    };
    co_return co_await async::blocking(job);
}

namespace {

// The three keys and the time format must stay in step with `parse_intent`, or `load_intents`
// would delete the records written here as unusable.
std::string intent_json(const IntentRecord& r) {
    json::Writer w(json::Style::Pretty);
    w.begin_object();
    w.key("service_name");
    w.string_value(r.service_name);
    w.key("instance_tag");
    w.string_value(r.instance_tag);
    w.key("written_at");
    w.string_value(base::format_rfc3339(r.written_at));
    w.end_object();
    return std::move(w).take();
}

// Strict about what it needs and silent about the rest: all three members must be strings and the
// time must parse, while unknown members are ignored. The caller learns only that the record is
// unusable, not why.
std::optional<IntentRecord> parse_intent(std::string_view text) {
    decode::JsonInput in(text);
    auto v = in.read_value();
    if (!v || !v->is_object()) return std::nullopt;
    auto text_of = [&](std::string_view key) -> std::optional<std::string> {
        const json::Value* m = v->find(key);
        return m && m->is_string() ? std::optional(m->as_string()) : std::nullopt;
    };
    auto name = text_of("service_name");
    auto tag = text_of("instance_tag");
    auto written = text_of("written_at");
    if (!name || !tag || !written) return std::nullopt;
    auto at = base::parse_rfc3339(*written);
    if (!at) return std::nullopt;
    return IntentRecord{std::move(*name), std::move(*tag), *at};
}

}  // namespace

// The path comes from the record's own name, so file and directory agree, as `load_intents`
// demands.
async::awaitable<Result<void>> InstanceStore::save_intent(IntentRecord record) {
    KV_CO_TRY(fs::path file, intent_path(record.service_name));
    auto job = [file = std::move(file), text = intent_json(record)]() -> Result<void> {
        KV_TRY_VOID(
            base::make_dirs(file.parent_path(), 0700, "Failed to create service directory"));
        return base::atomic_write(file, text, 0600);
    };
    KV_CO_TRY_VOID(co_await async::blocking(job));
    KV_LOG_DEBUG(kTarget, "Saved intent record for service: {}", record.service_name);
    co_return Result<void>{};
}

async::awaitable<Result<std::vector<IntentRecord>>> InstanceStore::load_intents() {
    auto job = [dir = services_dir_of(base_dir_)]() -> Result<std::vector<IntentRecord>> {
        std::vector<IntentRecord> out;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
            // No directory means no intents, so the list is empty; `scan` reports the same case as
            // an error.
            if (ec == std::errc::no_such_file_or_directory) return out;
            return std::unexpected(KelvaneError::file_system(
                dir, "Failed to read services directory: " + ec.message()));
        }
        for (const auto& entry : it) {
            const std::string name = entry.path().filename().string();
            const fs::path file = entry.path() / kIntentFile;
            // `check_service_name` returns a reason when it refuses, so a true value here means
            // the name is bad. Such entries, and services without an intent, are skipped without a
            // log line.
            if (base::check_service_name(name) || !path_exists(file)) continue;
            auto text = base::read_file(file, "Failed to read intent record file");
            if (!text) {
                KV_LOG_ERROR(kTarget, "{}", text.error().message());
                // An unreadable record is kept and does not stop the others from loading.
                continue;
            }
            auto record = parse_intent(*text);
            // Both must hold. A record under services/web that names "api" is as unusable as one
            // that does not parse, and is deleted below.
            if (record && record->service_name == name) {
                out.push_back(std::move(*record));
                continue;
            }
            KV_LOG_ERROR(kTarget, "Unusable intent record {}. Removing it.",
                         base::display_path(file));
            (void)::unlink(file.c_str());
        }
        // The order is that of the directory listing, which is unspecified.
        return out;
    };
    co_return co_await async::blocking(job);
}

// Works as `remove_restart_record` does: an absent file is success, and the directory goes with
// its last file.
async::awaitable<Result<void>> InstanceStore::remove_intent(std::string name) {
    KV_CO_TRY(fs::path file, intent_path(name));
    auto job = [file = std::move(file)]() -> Result<void> {
        if (::unlink(file.c_str()) != 0) {
            if (errno == ENOENT) return {};
            return std::unexpected(KelvaneError::file_system(
                file, "Failed to delete intent record file: " + base::errno_text(errno)));
        }
        (void)::rmdir(file.parent_path().c_str());
        return {};
    };
    co_return co_await async::blocking(job);
}

// Reads one file outside the store's rules: the cache is neither asked nor filled, the name is not
// compared with the directory, and a corrupt file is reported to the caller but stays on disk,
// because `corrupt` and `id` are dropped here.
async::awaitable<Result<InstanceMarker>> InstanceStore::load_marker_from_file(fs::path path) {
    auto job = [path = std::move(path)] { return read_marker_file(path).marker; };
    co_return co_await async::blocking(job);
}

}  // namespace kelvane::reconciler
