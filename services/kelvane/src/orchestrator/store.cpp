#include "orchestrator/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/decode/document.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/time.hpp"

namespace kelvane::orchestrator {
namespace {

namespace fs = std::filesystem;
using manifest::Manifest;
using manifest::ServiceOverrides;

constexpr std::string_view kTarget = "kelvane::orchestrator::store";
constexpr std::string_view kFileName = "kelvane.db";
constexpr std::string_view kManifestPrefix = "manifest:";
// The history scan ends before "manifest~": '~' sorts after ':', so of the keys this store
// writes the range holds exactly those that begin with "manifest:", whatever the version's first
// byte.
constexpr std::string_view kHistoryEnd = "manifest~";
constexpr std::string_view kOverridesKey = "service_overrides";

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) "
    "WITHOUT ROWID";

KelvaneError state_error(std::string_view step, std::string_view e) {
    return KelvaneError::state(fmt::format("{}: {}", step, e));
}

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// A connection to the database file, used by one operation at a time.
class Connection {
public:
    // Makes the directory (0700) and the file (0600) when missing, then opens the file in WAL
    // mode with the writers' busy time-out.
    static Result<Connection> open(const fs::path& data_dir, const fs::path& path) {
        KV_TRY_VOID(make_data_dir(data_dir));
        KV_TRY(bool created, create_file(path));
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(
            path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
            nullptr);
        Connection conn(raw, created);
        if (rc != SQLITE_OK) {
            return std::unexpected(state_error("Failed to create database",
                                               raw ? conn.error_text() : sqlite3_errstr(rc)));
        }
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) conn.file_ = FileId{st.st_dev, st.st_ino};
        sqlite3_busy_timeout(raw, static_cast<int>(Store::kBusyTimeout.count()));
        // The journal mode is kept in the file; on a file already in WAL mode this is a no-op.
        if (!conn.exec("PRAGMA journal_mode=WAL")) {
            return std::unexpected(state_error("Failed to create database", conn.error_text()));
        }
        return conn;
    }

    bool created() const { return created_; }
    // No transaction open: fit to be lent again. (One whose rollback failed would hold the
    // write lock for as long as it lived.)
    bool between_transactions() const { return sqlite3_get_autocommit(db_.get()) != 0; }

    // Whether `path` still names the file this connection has open. The open descriptor keeps
    // the file's inode alive, so a file made again at the path always has another identity.
    bool still_names(const fs::path& path) const {
        struct stat st {};
        return file_ && ::stat(path.c_str(), &st) == 0 && file_->dev == st.st_dev &&
               file_->ino == st.st_ino;
    }
    std::string error_text() const { return sqlite3_errmsg(db_.get()); }

    bool exec(const char* sql) {
        return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    // The statement, or nullptr (then error_text() says why).
    Statement prepare(std::string_view sql) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
        return Statement(stmt);
    }

private:
    Connection(sqlite3* db, bool created) : db_(db), created_(created) {}

    static Result<void> make_data_dir(const fs::path& dir) {
        if (dir.empty()) return {};
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) return {};
        std::error_code ec;
        fs::create_directories(dir, ec);
        // It holds the database and the services' markers: owner only, whatever the umask.
        if (!ec && ::chmod(dir.c_str(), 0700) != 0) ec.assign(errno, std::system_category());
        if (ec) {
            return std::unexpected(
                state_error("Failed to create database directory", ec.message()));
        }
        return {};
    }

    // Whether this call made the file. Made here rather than by SQLite so that its mode is 0600
    // exactly; SQLite copies that mode to the -wal and -shm files.
    static Result<bool> create_file(const fs::path& path) {
        auto fd = base::open_fd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd) {
            if (::fchmod(fd->get(), 0600) != 0) {
                return std::unexpected(
                    state_error("Failed to create database", base::errno_text(errno)));
            }
            return true;
        }
        if (fd.error() == EEXIST) return false;
        return std::unexpected(
            state_error("Failed to create database", base::errno_text(fd.error())));
    }

    struct FileId {
        dev_t dev;
        ino_t ino;
    };

    std::unique_ptr<sqlite3, DbCloser> db_;
    bool created_ = false;
    std::optional<FileId> file_;
};

// A transaction on a connection, rolled back unless committed.
class Transaction {
public:
    // BEGIN IMMEDIATE takes the write lock at once, so a second writer waits here (busy time-out)
    // instead of failing later when its read would have to become a write. The table is created
    // when missing, as a write transaction may.
    static Result<Transaction> write(Connection& conn) {
        if (!conn.exec("BEGIN IMMEDIATE")) {
            return std::unexpected(
                state_error("Failed to begin write transaction", conn.error_text()));
        }
        Transaction tx(conn);
        if (!conn.exec(kCreateTable)) {
            return std::unexpected(state_error("Failed to open table", conn.error_text()));
        }
        return tx;
    }

    static Result<Transaction> read(Connection& conn) {
        if (!conn.exec("BEGIN DEFERRED")) {
            return std::unexpected(
                state_error("Failed to begin read transaction", conn.error_text()));
        }
        return Transaction(conn);
    }

    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() {
        if (conn_ != nullptr) conn_->exec("ROLLBACK");
    }

    Result<void> commit(std::string_view step) {
        if (!conn_->exec("COMMIT")) return std::unexpected(state_error(step, conn_->error_text()));
        conn_ = nullptr;
        return {};
    }

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

void bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string_view column_bytes(sqlite3_stmt* stmt, int index) {
    const void* data = sqlite3_column_blob(stmt, index);
    const int size = sqlite3_column_bytes(stmt, index);
    if (data == nullptr || size <= 0) return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// Runs a statement of one key (and maybe a value) that returns no rows.
Result<void> run_keyed(Connection& conn, std::string_view sql, std::string_view key,
                       std::optional<std::string_view> value, std::string_view step) {
    Statement stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(state_error(step, conn.error_text()));
    bind_text(stmt.get(), 1, key);
    if (value) {
        sqlite3_bind_blob(stmt.get(), 2, value->data(), static_cast<int>(value->size()),
                          SQLITE_TRANSIENT);
    }
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        return std::unexpected(state_error(step, conn.error_text()));
    }
    return {};
}

Result<void> put(Connection& conn, std::string_view key, std::string_view value,
                 std::string_view step) {
    return run_keyed(conn, "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)", key, value,
                     step);
}

Result<void> remove(Connection& conn, std::string_view key, std::string_view step) {
    return run_keyed(conn, "DELETE FROM kv WHERE key = ?1", key, std::nullopt, step);
}

Result<void> create_table(Connection& conn) {
    KV_TRY(Transaction tx, Transaction::write(conn));
    return tx.commit("Failed to commit transaction");
}

Result<std::vector<std::string>> all_keys(Connection& conn) {
    Statement all = conn.prepare("SELECT key FROM kv ORDER BY key");
    if (!all) {
        return std::unexpected(state_error("Failed to create range iterator", conn.error_text()));
    }
    std::vector<std::string> keys;
    for (;;) {
        const int rc = sqlite3_step(all.get());
        if (rc == SQLITE_DONE) return keys;
        if (rc != SQLITE_ROW) {
            return std::unexpected(
                state_error("Failed to read item during reset", conn.error_text()));
        }
        keys.emplace_back(column_bytes(all.get(), 0));
    }
}

// Newest applied_at first; undated records last; equal ones keep their (key) order.
void sort_newest_first(std::vector<Manifest>& history) {
    std::stable_sort(history.begin(), history.end(), [](const Manifest& a, const Manifest& b) {
        if (!a.applied_at || !b.applied_at) return a.applied_at.has_value() && !b.applied_at;
        return a.applied_at->value > b.applied_at->value;
    });
}

}  // namespace

// Idle connections, kept so that a call does not pay for opening the file (and SQLite for
// setting up and removing its -wal and -shm files) each time. The lock guards only the list.
struct Store::Pool {
    static constexpr std::size_t kMaxIdle = 4;

    fs::path data_dir;
    fs::path path;
    std::mutex mutex;
    std::vector<Connection> idle;

    std::optional<Connection> take() {
        std::lock_guard lock(mutex);
        if (idle.empty()) return std::nullopt;
        Connection conn = std::move(idle.back());
        idle.pop_back();
        return conn;
    }
    void give_back(Connection conn) {
        std::lock_guard lock(mutex);
        if (idle.size() < kMaxIdle && conn.between_transactions()) idle.push_back(std::move(conn));
    }
    std::vector<Connection> take_all() {
        std::lock_guard lock(mutex);
        return std::exchange(idle, {});
    }
};

namespace {

// A connection lent by the pool for one operation, given back when the operation ends.
class Lease {
public:
    Lease(std::shared_ptr<Store::Pool> pool, Connection conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
        if (pool_ && conn_) pool_->give_back(std::move(*conn_));
    }
    Connection& operator*() { return *conn_; }

private:
    std::shared_ptr<Store::Pool> pool_;
    std::optional<Connection> conn_;
};

// A connection to the file now at the store's path. A pooled connection whose file was removed
// (the data reset removes the whole data directory) is closed, never written to; the file, its
// directory and its table are then made again.
Result<Lease> connect(const std::shared_ptr<Store::Pool>& pool) {
    while (auto conn = pool->take()) {
        if (conn->still_names(pool->path)) return Lease(pool, std::move(*conn));
    }
    KV_TRY(Connection conn, Connection::open(pool->data_dir, pool->path));
    if (conn.created()) KV_TRY_VOID(create_table(conn));
    return Lease(pool, std::move(conn));
}

// Runs `body(conn)` in one write transaction and commits it; a failure of the body drops the
// whole transaction.
template <typename Body>
Result<void> in_write_transaction(const std::shared_ptr<Store::Pool>& pool,
                                  std::string_view commit_step, Body&& body) {
    KV_TRY(Lease lease, connect(pool));
    KV_TRY(Transaction tx, Transaction::write(*lease));
    KV_TRY_VOID(body(*lease));
    return tx.commit(commit_step);
}

// "20261227T101500Z": the time in a form that any file system takes in a name.
std::string compact_utc_stamp(base::UtcTime t) {
    const std::time_t secs =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::uintmax_t file_size_or_zero(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

// Why the existing file at `path` cannot hold the database, or nothing when it can (or when it is
// missing or no regular file, which the ordinary open reports). Only damage to the content counts:
// an empty file (its -wal empty or missing too), SQLite's "file is not a database" and
// "database disk image is malformed", and a structure check that finds a fault; a lock, a
// permission or a full disk is never taken for damage.
std::optional<std::string> damage_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_size == 0 && file_size_or_zero(path.string() + "-wal") == 0) {
        return std::string("the file is empty");
    }
    // Read-only: a connection that may write deletes a -wal it cannot make sense of when it
    // closes, and those bytes are to be kept with the rest.
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    std::unique_ptr<sqlite3, DbCloser> db(raw);
    if (rc != SQLITE_OK) return std::nullopt;
    sqlite3_busy_timeout(raw, static_cast<int>(Store::kBusyTimeout.count()));
    const auto damaged = [&](int code) {
        return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB;
    };
    sqlite3_stmt* check = nullptr;
    int step = sqlite3_prepare_v2(raw, "PRAGMA quick_check(1)", -1, &check, nullptr);
    Statement owned(check);
    if (step == SQLITE_OK) step = sqlite3_step(check);
    if (damaged(step) || damaged(sqlite3_extended_errcode(raw))) {
        return std::string(sqlite3_errmsg(raw));
    }
    if (step == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        const std::string_view verdict = text ? text : "";
        // The check's own report runs over lines of page numbers; SQLite's word for it is enough.
        if (verdict != "ok") return std::string(sqlite3_errstr(SQLITE_CORRUPT));
    }
    return std::nullopt;
}

// Moves the damaged database and its -wal and -shm files to "{path}.corrupt-{stamp}" (and its
// -wal and -shm), so that SQLite still finds them together; "-2", "-3", ... after the stamp when
// that name is taken. The log files go first: a -wal left beside a new database would be read
// into it. Returns the new path of the database file.
Result<fs::path> move_aside(const fs::path& path) {
    const std::string stem = path.string() + ".corrupt-" + compact_utc_stamp(base::now_utc());
    std::string target = stem;
    const auto taken = [](const std::string& name) {
        struct stat st {};
        for (const char* suffix : {"", "-wal", "-shm"}) {
            if (::lstat((name + suffix).c_str(), &st) == 0) return true;
        }
        return false;
    };
    for (int n = 2; taken(target); ++n) target = fmt::format("{}-{}", stem, n);
    for (const char* suffix : {"-wal", "-shm", ""}) {
        const std::string from = path.string() + suffix;
        if (::rename(from.c_str(), (target + suffix).c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(
                state_error(fmt::format("Failed to move the damaged database {} aside",
                                        base::display_path(from)),
                            base::errno_text(errno)));
        }
    }
    return fs::path(target);
}

}  // namespace

Store::Store(fs::path data_dir) : pool_(std::make_shared<Pool>()) {
    pool_->data_dir = std::move(data_dir);
    pool_->path = pool_->data_dir / kFileName;
}

Result<Store> Store::with_config(fs::path data_dir) {
    Store store(std::move(data_dir));
    const fs::path& path = store.pool_->path;
    if (auto damage = damage_of(path)) {
        KV_TRY(fs::path aside, move_aside(path));
        KV_LOG_ERROR(kTarget,
                     "State database {} cannot be read ({}): moved it to {} and started with an "
                     "empty database",
                     base::display_path(path), *damage, base::display_path(aside));
    }
    KV_TRY(Connection conn, Connection::open(store.pool_->data_dir, store.pool_->path));
    KV_TRY_VOID(create_table(conn));
    store.pool_->give_back(std::move(conn));
    return store;
}

const fs::path& Store::path() const { return pool_->path; }

void Store::close() const {
    // Closed outside the lock: a close may checkpoint the log into the file.
    std::vector<Connection> closing = pool_->take_all();
}

Result<void> Store::append_manifest(const Manifest& manifest) const {
    Manifest stamped = manifest;
    stamped.applied_at = manifest::AppliedAt(base::now_utc());
    const std::string key = fmt::format("{}{}", kManifestPrefix, stamped.version);
    const std::string json = stamped.serialize();
    KV_TRY_VOID(in_write_transaction(pool_, "Failed to commit transaction",
                                     [&](Connection& conn) -> Result<void> {
                                         return put(conn, key, json, "Failed to store manifest");
                                     }));
    return cleanup_old_manifests();
}

Result<void> Store::cleanup_old_manifests() const {
    KV_TRY(std::vector<Manifest> history, list_manifests());
    if (history.size() <= kHistoryLimit) return {};
    KV_TRY_VOID(in_write_transaction(
        pool_, "Failed to commit cleanup transaction", [&](Connection& conn) -> Result<void> {
            for (std::size_t i = kHistoryLimit; i < history.size(); ++i) {
                const std::string key = fmt::format("{}{}", kManifestPrefix, history[i].version);
                KV_TRY_VOID(remove(conn, key, "Failed to remove old manifest"));
            }
            return {};
        }));
    KV_LOG_DEBUG(kTarget, "Cleaned up {} old manifest(s), keeping latest {}",
                 history.size() - kHistoryLimit, kHistoryLimit);
    return {};
}

Result<std::vector<Manifest>> Store::list_manifests() const {
    KV_TRY(Lease lease, connect(pool_));
    Connection& conn = *lease;
    KV_TRY(Transaction tx, Transaction::read(conn));
    Statement scan = conn.prepare("SELECT value FROM kv WHERE key >= ?1 AND key < ?2 ORDER BY key");
    if (!scan) return std::unexpected(state_error("Failed to open table", conn.error_text()));
    bind_text(scan.get(), 1, kManifestPrefix);
    bind_text(scan.get(), 2, kHistoryEnd);
    std::vector<Manifest> history;
    for (;;) {
        const int rc = sqlite3_step(scan.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            return std::unexpected(state_error("Failed to read manifest item", conn.error_text()));
        }
        auto parsed = decode::from_json_bytes<Manifest>(column_bytes(scan.get(), 0));
        if (!parsed) {
            return std::unexpected(
                state_error("Failed to deserialize manifest", parsed.error().message));
        }
        history.push_back(std::move(*parsed));
    }
    sort_newest_first(history);
    return history;
}

Result<std::optional<Manifest>> Store::get_latest_manifest() const {
    KV_TRY(std::vector<Manifest> history, list_manifests());
    if (history.empty()) return std::optional<Manifest>();
    return std::optional<Manifest>(std::move(history.front()));
}

Result<std::optional<ServiceOverrides>> Store::get_service_overrides() const {
    KV_TRY(Lease lease, connect(pool_));
    Connection& conn = *lease;
    KV_TRY(Transaction tx, Transaction::read(conn));
    Statement lookup = conn.prepare("SELECT value FROM kv WHERE key = ?1");
    if (!lookup) return std::unexpected(state_error("Failed to open table", conn.error_text()));
    bind_text(lookup.get(), 1, kOverridesKey);
    const int rc = sqlite3_step(lookup.get());
    if (rc == SQLITE_DONE) return std::optional<ServiceOverrides>();
    if (rc != SQLITE_ROW) {
        return std::unexpected(state_error("Failed to read service overrides", conn.error_text()));
    }
    auto parsed = decode::from_json_bytes<ServiceOverrides>(column_bytes(lookup.get(), 0));
    if (!parsed) {
        return std::unexpected(
            state_error("Failed to deserialize service overrides", parsed.error().message));
    }
    return std::optional<ServiceOverrides>(std::move(*parsed));
}

Result<void> Store::set_service_overrides(const ServiceOverrides& overrides) const {
    const std::string json = decode::to_json(overrides);
    KV_TRY_VOID(in_write_transaction(
        pool_, "Failed to commit transaction", [&](Connection& conn) -> Result<void> {
            return put(conn, kOverridesKey, json, "Failed to store service overrides");
        }));
    KV_LOG_DEBUG(kTarget, "Stored service overrides");
    return {};
}

Result<void> Store::clear_service_overrides() const {
    KV_TRY_VOID(in_write_transaction(
        pool_, "Failed to commit transaction", [](Connection& conn) -> Result<void> {
            return remove(conn, kOverridesKey, "Failed to remove service overrides");
        }));
    KV_LOG_DEBUG(kTarget, "Cleared service overrides");
    return {};
}

Result<void> Store::reset() const {
    KV_TRY_VOID(in_write_transaction(
        pool_, "Failed to commit reset transaction", [](Connection& conn) -> Result<void> {
            // Every key is collected before the first removal, so the scan never sees its own
            // deletions.
            KV_TRY(std::vector<std::string> keys, all_keys(conn));
            for (const std::string& key : keys) {
                KV_TRY_VOID(remove(conn, key, fmt::format("Failed to remove key '{}'", key)));
            }
            return {};
        }));
    KV_LOG_INFO(kTarget, "Database store has been reset successfully");
    return {};
}

}  // namespace kelvane::orchestrator
