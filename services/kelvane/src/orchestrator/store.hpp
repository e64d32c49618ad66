// Store: the orchestrator's state database: the history of applied manifests and the service
// overrides document, in the SQLite file `<data_dir>/kelvane.db`, table `kv` (key text, value
// JSON bytes; keys compare by their bytes).
//
//   KV_TRY(Store store, Store::with_config(config.data_dir));
//   KV_TRY_VOID(store.append_manifest(manifest));      // stamped applied_at = now, newest 10 kept
//   KV_TRY(std::optional<Manifest> latest, store.get_latest_manifest());
//
// Records:
//   "manifest:{version}"  the Manifest as compact JSON, always with applied_at; one per version
//   "service_overrides"   the ServiceOverrides document as compact JSON; absent = no overrides
// The history is every key in ["manifest:", "manifest~"), listed newest applied_at first (a
// record without one after every dated record; ties in key byte order). `reset` removes every key
// it finds, the store's or not; the file and the empty table stay.
//
// Every failure is KelvaneError::State "{step}: {e}", {e} being SQLite's or the JSON reader's
// text; the steps are fixed phrases ("Failed to begin write transaction", "Failed to open table",
// ...; see store.cpp). Nothing is retried and no failure is logged here. Only fixed lines are
// logged (target kelvane::orchestrator::store): the clean-up's and the overrides' DEBUG lines and
// reset's INFO line; never a stored value.
//
// A damaged file does not stop the orchestrator for good: when `with_config` finds kelvane.db
// empty (its -wal too), not a database or failing SQLite's structure check, it moves the file and
// its -wal and -shm aside as "kelvane.db.corrupt-{UTC time, 20261227T101500Z}" (with "-wal" and
// "-shm" after that), logs ERROR "State database {path} cannot be read ({why}): moved it to {new
// path} and started with an empty database" and goes on with a new, empty database. The bytes
// are kept for whoever wants to look at them; nothing is read out of them.
//
// Files: the data directory is created 0700 when missing and the database file 0600 when missing
// (whatever the umask); SQLite gives its -wal and -shm files the database file's mode. The file is
// in WAL mode: readers never wait and see the last commit; one writer at a time (BEGIN IMMEDIATE;
// a writer waits up to the busy time-out for another, then fails with "database is locked").
//
// Connections: each call borrows one (a few idle ones are kept; copies of a Store share them) and
// first checks that the path still names the file it has open. So a store whose data directory
// was removed (the data reset; `close()` first is the orderly way) never writes to the unlinked
// file: the next call makes the directory, the file and the table again. A Store is safe to use
// from any number of threads; several stores (or processes) on one file exclude each other
// through SQLite's locks, and the Store has no lock around its transactions.
//
// All operations block on file I/O: call them from the blocking pool (async::blocking) when on an
// io_context thread. Values are bound as parameters, never spliced into SQL.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "manifest/manifest.hpp"
#include "manifest/service_overrides.hpp"

namespace kelvane::orchestrator {

class Store {
public:
    // Records kept by the history clean-up.
    static constexpr std::size_t kHistoryLimit = 10;
    // How long a writer waits for another writer's transaction.
    static constexpr std::chrono::milliseconds kBusyTimeout{10'000};

    // Opens (creating when missing) `data_dir`, `data_dir`/kelvane.db and its table; a damaged
    // file is moved aside first (above). Errors: "Failed to create database directory: {e}",
    // "Failed to create database: {e}", "Failed to move the damaged database {path} aside: {e}"
    // and those of a write transaction.
    static Result<Store> with_config(std::filesystem::path data_dir);

    // Stores a copy of `manifest` stamped with applied_at = now (the caller's applied_at is
    // ignored), replacing a record of the same version, then trims the history to the newest
    // kHistoryLimit. A clean-up failure is returned although the record is already committed.
    Result<void> append_manifest(const manifest::Manifest& manifest) const;
    // The whole history, newest first; one record that does not parse fails the listing.
    Result<std::vector<manifest::Manifest>> list_manifests() const;
    // The first of list_manifests, or none for an empty history.
    Result<std::optional<manifest::Manifest>> get_latest_manifest() const;

    // The stored overrides document, or none when nothing is stored.
    Result<std::optional<manifest::ServiceOverrides>> get_service_overrides() const;
    // Replaces the stored document as a whole.
    Result<void> set_service_overrides(const manifest::ServiceOverrides& overrides) const;
    // Removes the document; nothing stored is no error.
    Result<void> clear_service_overrides() const;

    // Removes every key in one transaction: all or nothing.
    Result<void> reset() const;

    // Closes the idle connections; the next call opens the file again. The data reset calls it
    // before it removes the data directory.
    void close() const;

    const std::filesystem::path& path() const;

    struct Pool;  // the open connections not in use, shared by the copies of a Store

private:
    explicit Store(std::filesystem::path data_dir);
    Result<void> cleanup_old_manifests() const;

    std::shared_ptr<Pool> pool_;
};

}  // namespace kelvane::orchestrator
