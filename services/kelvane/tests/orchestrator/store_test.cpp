/*
 * Exercises the state store against real SQLite files in temporary directories. Most tests go
 * through the store's calls and then look at the same file through a second, raw connection, which
 * also plants records the store would not write and triggers that make single steps fail. The
 * manifest history and the service overrides share one key-value table, so many checks cover both
 * together. Other tests cover the files themselves: their modes, a removed directory, a damaged
 * database, and several connections at work at once. Exact log lines and error texts are part of
 * what is checked.
 */
#include "orchestrator/store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/decode/document.hpp"
#include "base/time.hpp"
#include "orchestrator/raw_db.hpp"
#include "support/log_capture.hpp"
#include "support/scope_guard.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::orchestrator {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using manifest::Manifest;
using manifest::MergeStrategy;
using manifest::ServiceOverride;
using manifest::ServiceOverrides;
using test::LogCapture;
using test::LogLine;
using test::RawDb;
using test::ScopeGuard;
using test::TempDir;

// Captured lines are filtered by this target, so that lines from other modules cannot upset the
// exact comparisons.
constexpr std::string_view kTarget = "kelvane::orchestrator::store";

// Leaves applied_at unset, since the append stamps the time itself.
Manifest manifest_of(std::string version) {
    Manifest m;
    m.version = std::move(version);
    m.source = "/srv/manifest.json";
    return m;
}

// Reduces a history to its versions in the order given, so one comparison checks both membership
// and order without the varying times.
std::vector<std::string> versions(const std::vector<Manifest>& history) {
    std::vector<std::string> out;
    for (const auto& m : history) out.push_back(m.version);
    return out;
}

// Success gives "ok", so a call that should have failed shows up as a readable mismatch and
// error() is not called on a value.
template <typename T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error().message();
}

// The value of a call that must succeed (a default value and a failure otherwise).
template <typename T>
T ok(Result<T> r) {
    if (!r) {
        // ASSERT macros return without a value and cannot be used in a function that returns T,
        // hence a recorded failure and a default.
        ADD_FAILURE() << r.error().message();
        return T{};
    }
    return std::move(*r);
}

class StoreTest : public ::testing::Test {
protected:
    Store open() {
        // The "data" directory does not exist yet, so opening has to create it. It lies below the
        // temporary directory so that a test can remove it and leave the parent in place.
        auto store = Store::with_config(dir_.path() / "data");
        EXPECT_TRUE(store) << error_of(store);
        return *store;
    }

    // Must stay declared before store_: open() reads dir_ while store_ is being initialised, and
    // members are destroyed in reverse order, so the store goes before its directory.
    TempDir dir_;
    Store store_ = open();
};

TEST_F(StoreTest, EmptyStoreHasNothing) {
    // The fixture has opened the store by now, so the capture holds only what the calls below log.
    LogCapture logs;
    EXPECT_EQ(store_.path(), dir_.path() / "data" / "kelvane.db");
    EXPECT_EQ(ok(store_.list_manifests()), std::vector<Manifest>{});
    EXPECT_EQ(ok(store_.get_latest_manifest()), std::optional<Manifest>());
    EXPECT_EQ(ok(store_.get_service_overrides()), std::optional<ServiceOverrides>());
    // Clearing or resetting with nothing stored is a success and is logged as usual, while the
    // reads above add no line.
    EXPECT_TRUE(store_.clear_service_overrides());
    EXPECT_TRUE(store_.reset());
    EXPECT_EQ(
        logs.lines(kTarget),
        (std::vector<LogLine>{
            {Level::Debug, std::string(kTarget), "Cleared service overrides"},
            {Level::Info, std::string(kTarget), "Database store has been reset successfully"}}));
}

TEST_F(StoreTest, HistoryIsNewestFirstAndKeepsTen) {
    LogCapture logs;
    // The caller's applied_at is replaced by the moment of the append; its own copy is kept.
    Manifest first = manifest_of("v0");
    first.applied_at = manifest::AppliedAt(base::UtcTime{});
    // Taken ahead of the first append, so every stamp the store sets must be at or after it.
    const base::UtcTime before = base::now_utc();
    ASSERT_TRUE(store_.append_manifest(first));
    EXPECT_EQ(first.applied_at->value, base::UtcTime{});
    for (int i = 1; i < 10; ++i)
        ASSERT_TRUE(store_.append_manifest(manifest_of(fmt::format("v{}", i))));
    EXPECT_EQ(logs.lines(kTarget), std::vector<LogLine>{});  // ten records: nothing to clean

    // The eleventh record takes the history over its limit of ten, so one is removed: v0, the
    // oldest.
    ASSERT_TRUE(store_.append_manifest(manifest_of("v10")));
    EXPECT_EQ(logs.lines(kTarget),
              (std::vector<LogLine>{{Level::Debug, std::string(kTarget),
                                     "Cleaned up 1 old manifest(s), keeping latest 10"}}));
    auto history = store_.list_manifests();
    ASSERT_TRUE(history) << error_of(history);
    // The order comes from the times: sorted as text, "v10" would stand between "v1" and "v2".
    EXPECT_EQ(versions(*history), (std::vector<std::string>{"v10", "v9", "v8", "v7", "v6", "v5",
                                                            "v4", "v3", "v2", "v1"}));
    for (const Manifest& m : *history) {
        ASSERT_TRUE(m.applied_at);
        EXPECT_GE(m.applied_at->value, before);
        EXPECT_EQ(m.source, "/srv/manifest.json");
    }

    // Storing a stored version again replaces its record and makes it the newest.
    ASSERT_TRUE(store_.append_manifest(manifest_of("v3")));
    // The count stays at ten because the record was replaced, so v1 is still there at the end.
    history = store_.list_manifests();
    ASSERT_TRUE(history);
    EXPECT_EQ(versions(*history), (std::vector<std::string>{"v3", "v10", "v9", "v8", "v7", "v6",
                                                            "v5", "v4", "v2", "v1"}));
    EXPECT_EQ(ok(store_.get_latest_manifest()).value_or(Manifest{}).version, "v3");

    // Records persist beyond the store object.
    auto reopened = Store::with_config(dir_.path() / "data");
    ASSERT_TRUE(reopened);
    // Whole manifests are compared here, applied_at included, so the stamps must survive the
    // reopening too.
    EXPECT_EQ(ok(reopened->list_manifests()), *history);
}

// The order has three rules: later times first, equal times by key, and records without a time
// last. Such records are planted through the raw connection, since an append would date them.
TEST_F(StoreTest, UndatedAndEqualTimesKeepKeyOrder) {
    const std::string undated = R"({"version":"undated","services":{}})";
    // Doubled braces are fmt's way to write literal ones, so this yields
    // {"version":"1.9","services":{},"applied_at":"..."}.
    const auto dated = [](std::string_view version, std::string_view at) {
        return fmt::format(R"({{"version":"{}","services":{{}},"applied_at":"{}"}})", version, at);
    };
    {
        RawDb raw(store_.path());
        raw.put("manifest:undated", undated);
        raw.put("manifest:1.9", dated("1.9", "2025-01-01T00:00:00Z"));
        raw.put("manifest:1.10", dated("1.10", "2025-01-01T00:00:00Z"));
        raw.put("manifest:old", dated("old", "2024-01-01T00:00:00Z"));
    }
    // 1.10 comes before 1.9 because keys compare as text and '1' is less than '9'. The version
    // numbers are not compared as numbers.
    EXPECT_EQ(versions(ok(store_.list_manifests())),
              (std::vector<std::string>{"1.10", "1.9", "old", "undated"}));

    // The undated record goes first when the history grows past ten.
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(store_.append_manifest(manifest_of(fmt::format("n{}", i))));
    // Four planted records and seven appends make eleven, so only the last append cleans up, and
    // it removes one record. That leaves "old", the earliest dated one, at the end.
    auto history = store_.list_manifests();
    ASSERT_TRUE(history);
    EXPECT_EQ(history->size(), 10u);
    EXPECT_EQ(history->back().version, "old");

    // With no dated record left, an undated one is the latest.
    ASSERT_TRUE(store_.reset());
    RawDb(store_.path()).put("manifest:undated", undated);
    EXPECT_EQ(ok(store_.get_latest_manifest()).value_or(Manifest{}).version, "undated");
}

// Versions are bound values: quotes, SQL, LIKE wildcards and non-ASCII text stay data, and every
// first character stays inside the history scan.
TEST_F(StoreTest, OddVersionsStayBoundValues) {
    // The first characters reach across the byte range: a space is 0x20, '~' is 0x7E, and 'ü'
    // begins with 0xC3 in UTF-8. A version added here must not contain '=', because RawDb::keys
    // cuts each row at the first one.
    const std::vector<std::string> odd = {
        "1.0'); DROP TABLE kv; --", "\"quoted\"", "50%_off", "ünïcødé-版本", "~tilde", " ", "a\\b",
    };
    // The overrides lie in the same table, so this record shows that the history scan does not
    // pick up a neighbouring key.
    ASSERT_TRUE(store_.set_service_overrides(ServiceOverrides{{"web", ServiceOverride{}}}));
    for (const std::string& v : odd) {
        SCOPED_TRACE(v);
        ASSERT_TRUE(store_.append_manifest(manifest_of(v)));
    }
    // The history is newest first, so the reverse of the order of insertion is expected.
    std::vector<std::string> expected(odd.rbegin(), odd.rend());
    EXPECT_EQ(versions(ok(store_.list_manifests())), expected);

    std::vector<std::string> keys;
    for (const std::string& v : odd) keys.push_back("manifest:" + v);
    keys.push_back("service_overrides");
    // std::string compares bytes as unsigned values, as SQLite's default collation does, so this
    // order matches ORDER BY key even for the non-ASCII version.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(RawDb(store_.path()).keys(), keys);
}

TEST_F(StoreTest, OverridesRoundTripWholeDocuments) {
    LogCapture logs;
    ServiceOverride web;
    web.env = {{"API_TOKEN", "s3cr3t-value"}, {"MODE", "prod"}};
    web.env_merge_strategy = MergeStrategy::Replace;
    web.args = {"--token", "s3cr3t-arg"};
    // The "db" entry holds nothing but defaults and must still come back as an entry, not vanish.
    ServiceOverrides doc{{"web", web}, {"db", ServiceOverride{}}};
    ASSERT_TRUE(store_.set_service_overrides(doc));
    EXPECT_EQ(ok(store_.get_service_overrides()), std::optional(doc));

    // A new document replaces the old one as a whole.
    const ServiceOverrides only_db{{"db", web}};
    ASSERT_TRUE(store_.set_service_overrides(only_db));
    // The "web" entry of the first document is gone: a set does not merge with what was stored.
    EXPECT_EQ(ok(store_.get_service_overrides()), std::optional(only_db));

    // An empty document is stored as "{}" and read back as empty, not as absent.
    ASSERT_TRUE(store_.set_service_overrides(ServiceOverrides{}));
    EXPECT_EQ(RawDb(store_.path()).rows(), std::vector<std::string>{"service_overrides={}"});
    EXPECT_EQ(ok(store_.get_service_overrides()), std::optional(ServiceOverrides{}));

    ASSERT_TRUE(store_.clear_service_overrides());
    EXPECT_EQ(ok(store_.get_service_overrides()), std::optional<ServiceOverrides>());
    const std::string debug(kTarget);
    // All captured lines are compared here, not only the store's target, which also proves that no
    // environment value or argument from the overrides reached the log.
    EXPECT_EQ(logs.lines(),
              (std::vector<LogLine>{{Level::Debug, debug, "Stored service overrides"},
                                    {Level::Debug, debug, "Stored service overrides"},
                                    {Level::Debug, debug, "Stored service overrides"},
                                    {Level::Debug, debug, "Cleared service overrides"}}));
}

TEST_F(StoreTest, UnreadableRecordsFailWithTheReadersMessage) {
    // The "services" key is absent, which is enough for the manifest reader to refuse it.
    const std::string bad_manifest = R"({"version":"x"})";
    const std::string bad_overrides = R"({"web":{"env_merge_strategy":"sometimes"}})";
    // The expected text is taken from the reader itself, so the test fixes only the store's prefix
    // and that the reader's message follows it unchanged.
    const std::string manifest_error =
        decode::from_json_text<Manifest>(bad_manifest).error().message;
    const std::string overrides_error =
        decode::from_json_text<ServiceOverrides>(bad_overrides).error().message;
    {
        RawDb raw(store_.path());
        raw.put("manifest:x", bad_manifest);
        raw.put("service_overrides", bad_overrides);
    }
    const std::string listing = "State error: Failed to deserialize manifest: " + manifest_error;
    EXPECT_EQ(error_of(store_.list_manifests()), listing);
    // Finding the latest reads the history in the same way, so one broken record fails it with the
    // same message.
    EXPECT_EQ(error_of(store_.get_latest_manifest()), listing);
    // Another version is committed but its clean-up's listing fails, and that is the result.
    EXPECT_EQ(error_of(store_.append_manifest(manifest_of("y"))), listing);
    EXPECT_EQ(error_of(store_.get_service_overrides()),
              "State error: Failed to deserialize service overrides: " + overrides_error);

    // Storing the broken version again overwrites its record before the clean-up lists.
    ASSERT_TRUE(store_.append_manifest(manifest_of("x")));
    // "y" is here although its append reported an error, because the record had been committed
    // before the clean-up failed. "x" was stored later and so comes first.
    EXPECT_EQ(versions(ok(store_.list_manifests())), (std::vector<std::string>{"x", "y"}));
    // Storing overrides does not need to read the old ones, so a broken document can be replaced
    // this way.
    ASSERT_TRUE(store_.set_service_overrides(ServiceOverrides{}));
    EXPECT_TRUE(store_.get_service_overrides());
}

// A trigger of the test's own refuses one kind of change, so that each step's failure shows with
// its message, and what the failed transaction leaves: nothing of its own.
TEST_F(StoreTest, AFailedStepLeavesItsTransactionOut) {
    // The history is filled to its limit, so that the later append of v10 is one that has to clean
    // up.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(store_.append_manifest(manifest_of(fmt::format("v{}", i))));
    ASSERT_TRUE(store_.set_service_overrides(ServiceOverrides{{"web", ServiceOverride{}}}));
    RawDb raw(store_.path());
    // This snapshot of the raw rows is the state that each refused call below must leave exactly
    // as it was.
    const std::vector<std::string> before = raw.rows();

    // RAISE(ABORT, ...) fails the statement with the given text as SQLite's error message, which
    // is the "refused" at the end of each expected error. The WHEN clause limits the refusal to
    // the overrides key, so the history rows can still be deleted.
    raw.exec(
        "CREATE TRIGGER keep_overrides BEFORE DELETE ON kv WHEN old.key = 'service_overrides' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // Reset removes the history keys first (key order); the refusal of the last drops them all.
    EXPECT_EQ(error_of(store_.reset()),
              "State error: Failed to remove key 'service_overrides': refused");
    EXPECT_EQ(error_of(store_.clear_service_overrides()),
              "State error: Failed to remove service overrides: refused");
    // The ten history rows are back although the reset had already deleted them inside its
    // transaction.
    EXPECT_EQ(raw.rows(), before);
    raw.exec("DROP TRIGGER keep_overrides");

    // This fires before every insert, also before one that would replace an existing key, so
    // storing the overrides over the present record is refused as well.
    raw.exec("CREATE TRIGGER no_new BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(error_of(store_.append_manifest(manifest_of("new"))),
              "State error: Failed to store manifest: refused");
    EXPECT_EQ(error_of(store_.set_service_overrides(ServiceOverrides{})),
              "State error: Failed to store service overrides: refused");
    EXPECT_EQ(raw.rows(), before);
    raw.exec("DROP TRIGGER no_new");

    // The clean-up is a transaction of its own: its failure is the append's result, and the new
    // record stays committed beside the ten older ones.
    raw.exec(
        "CREATE TRIGGER keep_history BEFORE DELETE ON kv BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END");
    EXPECT_EQ(error_of(store_.append_manifest(manifest_of("v10"))),
              "State error: Failed to remove old manifest: refused");
    // Ten older records and the committed v10 make eleven, one above the limit until a clean-up
    // succeeds.
    EXPECT_EQ(ok(store_.list_manifests()).size(), 11u);
    raw.exec("DROP TRIGGER keep_history");
    // With v11 there are twelve records, so this clean-up removes two, v0 and v1, and makes up for
    // the one that failed.
    ASSERT_TRUE(store_.append_manifest(manifest_of("v11")));
    EXPECT_EQ(
        versions(ok(store_.list_manifests())),
        (std::vector<std::string>{"v11", "v10", "v9", "v8", "v7", "v6", "v5", "v4", "v3", "v2"}));
}

TEST_F(StoreTest, ResetRemovesEveryKeyAndTheStoreGoesOn) {
    ASSERT_TRUE(store_.append_manifest(manifest_of("1")));
    ASSERT_TRUE(store_.append_manifest(manifest_of("2")));
    ASSERT_TRUE(store_.set_service_overrides(ServiceOverrides{{"web", ServiceOverride{}}}));
    // A key the store itself does not write, to show that the reset empties the table and does not
    // go by known keys.
    RawDb(store_.path()).put("foreign", "x");
    ASSERT_TRUE(store_.reset());
    EXPECT_EQ(RawDb(store_.path()).rows(), std::vector<std::string>{});
    // The reset deletes rows and leaves the file in place, so the open connection stays usable.
    EXPECT_TRUE(fs::exists(store_.path()));

    ASSERT_TRUE(store_.append_manifest(manifest_of("3")));
    EXPECT_EQ(versions(ok(store_.list_manifests())), std::vector<std::string>{"3"});
}

// The data reset removes the whole data directory under the store: the next call makes the
// directory, the file and the table again, and what it writes lasts (no unlinked file).
TEST_F(StoreTest, RemovedDataDirectoryIsMadeAgainOnNextUse) {
    ASSERT_TRUE(store_.append_manifest(manifest_of("before")));
    fs::remove_all(dir_.path() / "data");

    // A read is enough to make the directory again, and it reports an empty store, not an error.
    EXPECT_EQ(ok(store_.get_latest_manifest()), std::optional<Manifest>());
    // Removed a second time so that a write, too, is the first call to meet the missing directory.
    fs::remove_all(dir_.path() / "data");
    ASSERT_TRUE(store_.append_manifest(manifest_of("after")));
    // A new store object opens whatever file is at the path now, so it sees "after" only if the
    // record was written there.
    auto other = Store::with_config(dir_.path() / "data");
    ASSERT_TRUE(other);
    EXPECT_EQ(versions(ok(other->list_manifests())), std::vector<std::string>{"after"});

    // The orderly way: close first, then remove.
    store_.close();
    fs::remove_all(dir_.path() / "data");
    ASSERT_TRUE(store_.append_manifest(manifest_of("closed")));
    // The other store was never closed and its connection belonged to the file just removed, so it
    // has to notice the change and open the new one.
    EXPECT_EQ(versions(ok(other->list_manifests())), std::vector<std::string>{"closed"});
}

TEST(StoreFiles, DatabaseFilesAreOwnerOnlyWhateverTheUmask) {
    TempDir dir;
    // With a umask of 0 the system takes nothing away from the requested modes, so the bits
    // checked below come from the store alone. The capture sets the mask and keeps the old one,
    // which is put back at the end because the umask holds for the whole process.
    ScopeGuard restore_umask{[old = ::umask(0)] { ::umask(old); }};
    const fs::path data = dir.path() / "parent" / "data";
    auto store = Store::with_config(data);
    ASSERT_TRUE(store) << error_of(store);
    // A reader of our own keeps the -wal and -shm files in place after the store's call.
    RawDb reader(store->path());
    // SQLite opens a database file lazily, so it takes a real query for this connection to join
    // the write-ahead log and hold its files. The last connection to close would otherwise delete
    // them.
    reader.exec("SELECT count(*) FROM kv");
    ASSERT_TRUE(store->append_manifest(manifest_of("1")));

    const auto mode_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Drops the file type bits and keeps the permissions together with the setuid, setgid and
        // sticky bits.
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode_of(data), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(mode_of(store->path().string() + suffix), 0600u);
    }
    // The same after the directory was removed and made again by a later call.
    fs::remove_all(data);
    ASSERT_TRUE(store->append_manifest(manifest_of("2")));
    EXPECT_EQ(mode_of(data), 0700u);
    // Only the main file is checked now: the reader still belongs to the removed files and no
    // longer keeps the new -wal and -shm in place.
    EXPECT_EQ(mode_of(store->path()), 0600u);
}

TEST(StoreFiles, OpeningFailuresAreStateErrors) {
    TempDir dir;
    const fs::path file = dir.path() / "file";
    std::ofstream(file) << "x";
    // A directory under the database's own name lets the data directory pass and makes SQLite's
    // open fail.
    fs::create_directories(dir.path() / "taken" / "kelvane.db");
    // The prefix tells the steps apart: a path below a regular file fails while the directory is
    // made, the other two only when the database is created.
    struct Case {
        fs::path data_dir;
        std::string message;
    } cases[] = {
        {file / "data", "State error: Failed to create database directory: Not a directory"},
        {file, "State error: Failed to create database: Not a directory"},
        {dir.path() / "taken",
         "State error: Failed to create database: unable to open database file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data_dir);
        EXPECT_EQ(error_of(Store::with_config(c.data_dir)), c.message);
    }
}

// A file that cannot be opened reads as an empty string.
std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<LogLine> errors_of(const LogCapture& logs) {
    std::vector<LogLine> out;
    for (const LogLine& l : logs.lines(kTarget)) {
        if (l.level == Level::Error) out.push_back(l);
    }
    return out;
}

// The names in `dir` that begin with `prefix`.
std::vector<std::string> names_with(const fs::path& dir, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename());
    }
    // Sorting puts a plain name before the same name with "-shm" or "-wal" added, so the first
    // entry is the database file itself.
    std::sort(out.begin(), out.end());
    return out;
}

// A database whose header reads but whose table's page is overwritten.
std::string damaged_database(const fs::path& scratch) {
    {
        auto store = Store::with_config(scratch);
        EXPECT_TRUE(store) << error_of(store);
        EXPECT_TRUE(store->append_manifest(manifest_of("1")));
        // Closing the last connection moves the write-ahead log into the main file, so the bytes
        // read below hold the table as well.
        store->close();
    }
    std::string bytes = bytes_of(scratch / "kelvane.db");
    // At least two pages of 4096 bytes are needed: the first holds the header and the schema, the
    // table starts after it.
    EXPECT_GE(bytes.size(), 8192u);
    // Everything after the first page is overwritten, so the file still opens as a database and
    // the damage shows only when the table is read.
    for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5);
    return bytes;
}

TEST(StoreFiles, ADamagedFileIsMovedAsideWithItsLogAndAnEmptyStoreStarts) {
    TempDir dir;
    struct Case {
        std::string what;
        std::string bytes;
        std::string wal;  // beside it as kelvane.db-wal when not empty
        std::string why;
    };
    std::string garbage;
    // Gives 5000 printable bytes from '!' (33) up to 'z' (33 + 89 = 122), which do not begin with
    // SQLite's file header.
    for (int i = 0; i < 5000; ++i) garbage += static_cast<char>('!' + i % 90);
    const std::vector<Case> cases{
        {"garbage", garbage, "a log that goes with it", "file is not a database"},
        {"empty", "", "", "the file is empty"},
        {"a damaged table", damaged_database(dir.path() / "scratch"), "",
         "database disk image is malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path data = dir.path() / c.what;
        fs::create_directories(data);
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the store opens the file.
        std::ofstream(data / "kelvane.db", std::ios::binary) << c.bytes;
        if (!c.wal.empty()) std::ofstream(data / "kelvane.db-wal", std::ios::binary) << c.wal;
        // Started after the set-up, so the lines of the store that built the damaged file are not
        // counted.
        LogCapture logs;

        auto store = Store::with_config(data);
        ASSERT_TRUE(store) << error_of(store);
        EXPECT_EQ(versions(ok(store->list_manifests())), std::vector<std::string>{});
        ASSERT_TRUE(store->append_manifest(manifest_of("2")));
        EXPECT_EQ(versions(ok(store->list_manifests())), std::vector<std::string>{"2"});

        const auto aside = names_with(data, "kelvane.db.corrupt-");
        // The file, and its -wal and -shm where they were (or the check made them).
        ASSERT_FALSE(aside.empty());
        // kelvane.db.corrupt-20261227T101500Z: a compact UTC stamp.
        ASSERT_EQ(aside[0].size(), std::string("kelvane.db.corrupt-20261227T101500Z").size());
        // The prefix is 19 characters long, so the stamp starts at index 19. For 20261227T101500Z
        // the pieces are 2026, 12, 27T10, 15 and 00Z, joined to 2026-12-27T10:15:00Z, which must
        // parse as a real time.
        EXPECT_TRUE(base::parse_rfc3339(aside[0].substr(19, 4) + "-" + aside[0].substr(23, 2) +
                                        "-" + aside[0].substr(25, 5) + ":" +
                                        aside[0].substr(30, 2) + ":" + aside[0].substr(32)))
            << aside[0];
        // The damaged file is kept byte for byte, so its content can still be examined.
        EXPECT_EQ(bytes_of(data / aside[0]), c.bytes);
        // The companions take the new name as their stem, because SQLite looks for a log under the
        // database's name plus "-wal".
        for (const std::string& name : aside) {
            EXPECT_TRUE(name == aside[0] || name == aside[0] + "-wal" || name == aside[0] + "-shm")
                << name;
        }
        if (!c.wal.empty()) {
            EXPECT_EQ(bytes_of(data / (aside[0] + "-wal")), c.wal);
        }
        const std::string line = "State database " + (data / "kelvane.db").string() +
                                 " cannot be read (" + c.why + "): moved it to " +
                                 (data / aside[0]).string() + " and started with an empty database";
        // Exactly one error line is expected, and it names the old path, the reason and the new
        // path.
        EXPECT_EQ(errors_of(logs),
                  (std::vector<LogLine>{{Level::Error, std::string(kTarget), line}}));

        // The new file is sound: the next start moves nothing.
        LogCapture again;
        EXPECT_TRUE(Store::with_config(data));
        EXPECT_EQ(names_with(data, "kelvane.db.corrupt-").size(), aside.size());
        EXPECT_EQ(errors_of(again), std::vector<LogLine>{});
    }
}

TEST_F(StoreTest, ReadersDoNotWaitForAWriter) {
    ASSERT_TRUE(store_.append_manifest(manifest_of("committed")));
    RawDb writer(store_.path());
    // IMMEDIATE takes the write lock at once, before the first change, so the store's read below
    // runs beside an open write transaction.
    writer.exec("BEGIN IMMEDIATE");
    writer.put("manifest:uncommitted", R"({"version":"uncommitted","services":{}})");
    // In write-ahead mode a reader sees the last committed state, so the planted row stays
    // invisible and the call does not wait for the lock.
    EXPECT_EQ(versions(ok(store_.list_manifests())), std::vector<std::string>{"committed"});
    writer.exec("ROLLBACK");
}

// Two store objects on one file, writing from two threads: every call succeeds (the second
// writer waits for the first) and the file ends whole, with the history trimmed.
TEST_F(StoreTest, TwoWritersOnOneFile) {
    LogCapture quiet;
    auto other = Store::with_config(dir_.path() / "data");
    ASSERT_TRUE(other);
    // Each thread writes errors to a vector of its own, so no lock is needed.
    const auto writer = [](const Store& store, std::string name, std::vector<std::string>& errors) {
        for (int i = 0; i < 20; ++i) {
            auto appended = store.append_manifest(manifest_of(fmt::format("{}-{}", name, i)));
            if (!appended) errors.push_back(appended.error().message());
            auto set = store.set_service_overrides(ServiceOverrides{{name, ServiceOverride{}}});
            if (!set) errors.push_back(set.error().message());
        }
    };
    std::vector<std::string> errors_a, errors_b;
    {
        // A jthread joins in its destructor, so the end of this block waits for both writers
        // before their errors are read.
        std::jthread a(writer, std::cref(store_), "a", std::ref(errors_a));
        std::jthread b(writer, std::cref(*other), "b", std::ref(errors_b));
    }
    EXPECT_EQ(errors_a, std::vector<std::string>{});
    EXPECT_EQ(errors_b, std::vector<std::string>{});
    auto history = store_.list_manifests();
    ASSERT_TRUE(history) << error_of(history);
    // Forty manifests were appended in all, and the clean-ups of both writers together must leave
    // ten.
    EXPECT_EQ(history->size(), 10u);
    auto overrides = store_.get_service_overrides();
    ASSERT_TRUE(overrides && *overrides);
    // Each set replaces the whole document, so only the entry of whichever writer came last
    // remains.
    EXPECT_EQ((*overrides)->size(), 1u);
    RawDb raw(store_.path());
    // Ten history records and the one overrides record.
    EXPECT_EQ(raw.keys().size(), 11u);
    std::vector<std::string> check;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store_.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    // The callback runs once for each result row and returns 0 to go on. A sound file gives a
    // single row, "ok", while a damaged one gives a row for each problem found.
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
            return 0;
        },
        &check, nullptr);
    sqlite3_close_v2(db);
    EXPECT_EQ(check, std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace kelvane::orchestrator
