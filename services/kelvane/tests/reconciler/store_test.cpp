/*
 * Runs an InstanceStore on a temporary directory and checks both the files it leaves there and the
 * answers it gives from its in-memory snapshot. The fixture drives the store's clock by hand, so a
 * snapshot ages through advance() and not by waiting. It also captures the log; events() returns
 * the store's messages and empties the capture, so tests call it once before a step to discard
 * what setup logged. Two tests build a second store on the same directory, with hooks that change
 * a marker in the middle of a load or scan.
 */
#include "reconciler/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "reconciler/marker_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::reconciler {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using test::binary_marker;
using test::static_marker;

constexpr std::string_view kTarget = "kelvane::reconciler::store";

// Writes behind the store's back: the snapshot is not told, and missing parent directories are
// created, so a test can set up service directories that the store did not make.
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const fs::path& p) { return base::read_file(p).value(); }

// Sorted because directory iteration has no fixed order. Hidden names are listed too, so a
// comparison with an exact list also shows that no temporary file was left behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, so a private file
// compares equal to 0600.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { store = make_store(); }

    // Replaces any clock in the options with the fixture's, while the other options, such as the
    // hooks, pass through. The clock captures `this`, so the store must not outlive the fixture.
    std::shared_ptr<InstanceStore> make_store(StoreOptions options = {}) {
        options.clock = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clock_ns.load()));
        };
        return run(InstanceStore::create(dir.path(), std::move(options))).value();
    }

    template <typename T>
    T run(async::awaitable<T> task) {
        return runtime.block_on(std::move(task));
    }

    // Takes any duration that converts to nanoseconds: advance(1999 ms) adds 1'999'000'000. The
    // counter is atomic because the store may read the clock on a runtime thread.
    void advance(std::chrono::nanoseconds d) { clock_ns += d.count(); }

    // Store events recorded since the last call, as "LEVEL message".
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (auto& e : capture->events()) {
            if (e.target == kTarget) out.push_back(event(e.level, e.message));
        }
        // Clears records of other targets as well, so the next call starts from an empty capture.
        capture->clear();
        return out;
    }

    // Used for both the captured and the expected messages, so the two sides cannot differ in how
    // a level is written.
    static std::string event(Level level, std::string_view message) {
        return fmt::format("{} {}", base::log::level_name(level), message);
    }

    fs::path services() const { return dir.path() / "services"; }
    fs::path marker_file(std::string_view name) const {
        return services() / std::string(name) / "instance.json";
    }

    // These helpers unwrap the result. A test that expects an error calls the store through run()
    // and looks at the error itself.
    MarkerSnapshot fresh() { return run(store->load_all_fresh()).value(); }
    MarkerSnapshot cached() { return run(store->load_all()).value(); }
    std::optional<InstanceMarker> load(std::string name) {
        return run(store->load(std::move(name))).value();
    }
    // An ASSERT returns from the function it stands in, so a failed save is recorded here and the
    // calling test goes on.
    void save(const InstanceMarker& m) { ASSERT_TRUE(run(store->save(m))); }

    // Members are destroyed in reverse order: the store goes first, while the clock it reads, its
    // directory and the runtime still exist. Keep the runtime at the top and the store at the
    // bottom.
    async::Runtime runtime{2, 2};
    kelvane::test::TempDir dir;
    // Starts at 1000 s and moves only through advance(), so between two calls of it no snapshot
    // grows older, however slowly the test runs.
    std::atomic<std::int64_t> clock_ns{1'000'000'000'000};
    base::log::ScopedCapture capture;
    std::shared_ptr<InstanceStore> store;
};

TEST_F(StoreTest, CreateMakesThePrivateServicesDirectory) {
    // Logged by the create in SetUp(), before the test body began.
    EXPECT_EQ(
        events(),
        (std::vector{event(Level::Debug, "Initialized InstanceStore at: " + dir.path().string())}));
    EXPECT_EQ(mode_of(services()), 0700u);
    EXPECT_EQ(store->cache_ttl(), std::chrono::seconds(2));
    EXPECT_EQ(store->marker_path("web").value(), marker_file("web"));

    // A regular file as the base directory makes the creation of "file/services" fail with
    // ENOTDIR. The error names the services path, not the base that was passed in.
    write_file(dir.path() / "file", "x");
    auto failed = runtime.block_on(InstanceStore::create(dir.path() / "file"));
    EXPECT_EQ(failed.error().message(), "File system error at '" + dir.path().string() +
                                            "/file/services': Failed to create services "
                                            "directory: Not a directory");
}

TEST_F(StoreTest, SnapshotIsSharedForTwoSecondsThenRescanned) {
    events();
    const MarkerSnapshot first = fresh();
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(events(), (std::vector{event(Level::Debug, "Loaded 0 instance markers from disk")}));

    save(binary_marker("web"));  // edits the snapshot in place of a scan
    events();
    // With a limit of 2 s, a snapshot 1999 ms old still answers. One more millisecond makes it
    // 2000 ms old, which already counts as stale and leads to a scan.
    advance(std::chrono::milliseconds(1999));
    const MarkerSnapshot hit = cached();
    EXPECT_EQ(cached(), hit);  // the same map instance
    EXPECT_EQ(hit->size(), 1u);
    EXPECT_TRUE(first->empty());  // a map handed out never changes
    EXPECT_EQ(events(),
              (std::vector{event(Level::Debug, "Returning cached instance markers (1 services)"),
                           event(Level::Debug, "Returning cached instance markers (1 services)")}));

    advance(std::chrono::milliseconds(1));  // exactly 2 s: stale
    const MarkerSnapshot rescanned = cached();
    // Snapshots are compared by pointer. Both maps hold the same single marker, so the difference
    // shows that a new map was built.
    EXPECT_NE(rescanned, hit);
    EXPECT_EQ(events(), (std::vector{event(Level::Info, "Loaded instance marker for service: web"),
                                     event(Level::Debug, "Loaded 1 instance markers from disk")}));

    // A fresh scan always scans, and its result answers load_all afterwards.
    const MarkerSnapshot again = fresh();
    EXPECT_NE(again, rescanned);
    EXPECT_EQ(cached(), again);
}

TEST_F(StoreTest, MissingServicesDirectoryFailsTheScanAndKeepsTheSnapshot) {
    const MarkerSnapshot kept = fresh();
    // Works because no service was saved; fs::remove refuses a directory that is not empty.
    fs::remove(services());
    const auto r = run(store->load_all_fresh());
    EXPECT_EQ(r.error().message(), "File system error at '" + services().string() +
                                       "': Failed to read services directory: No such file or "
                                       "directory");
    // The clock has not moved since the first scan, so the old map is still young enough to
    // answer. The failed scan neither cleared nor replaced it.
    EXPECT_EQ(cached(), kept);
    EXPECT_FALSE(fs::exists(services()));  // the scan never recreates it
}

TEST_F(StoreTest, SaveWritesAPrivateFileAtomicallyAndStampsOnlyTheCopy) {
    // A fixed umask makes the mode checks mean something: under 022 the usual 0777 and 0666 would
    // end as 0755 and 0644, so 0700 and 0600 must have been asked for. The umask belongs to the
    // whole process and is put back straight after the save.
    const mode_t old = ::umask(022);
    const InstanceMarker mine = binary_marker("web");
    const UtcTime before = base::now_utc();
    save(mine);
    ::umask(old);
    EXPECT_EQ(mine, binary_marker("web"));  // the caller's marker is untouched
    // The exact list shows that the temporary file of the atomic write is gone.
    EXPECT_EQ(names_in(services() / "web"), std::vector<std::string>{"instance.json"});
    EXPECT_EQ(mode_of(marker_file("web")), 0600u);
    EXPECT_EQ(mode_of(services() / "web"), 0700u);

    InstanceMarker stored = read_marker(read_text(marker_file("web"))).value();
    EXPECT_GE(stored.updated_at, before);
    // Writing the parsed marker out again gives the same bytes, so the file is the pretty form and
    // loses nothing when read back.
    EXPECT_EQ(read_text(marker_file("web")), to_json(stored, json::Style::Pretty).value());
    // Evens out the one field that save changes; all others must equal the caller's marker.
    stored.updated_at = mine.updated_at;
    EXPECT_EQ(stored, mine);
    EXPECT_EQ(events().back(), event(Level::Debug, "Saved instance marker for service: web"));

    save(mine);  // each save stamps its own time
    EXPECT_GE(read_marker(read_text(marker_file("web"))).value().updated_at,
              read_marker(to_json(stored, json::Style::Pretty).value()).value().updated_at);
}

TEST_F(StoreTest, SaveNeverCreatesASnapshotAndLoadCreatesAOneEntrySnapshot) {
    save(binary_marker("a"));
    save(static_marker("b"));
    events();
    EXPECT_EQ(load("a")->service_name, "a");  // read from disk: no snapshot was made by save
    EXPECT_EQ(events(), (std::vector{event(Level::Info, "Loaded instance marker for service: a")}));
    EXPECT_EQ(cached()->size(), 1u);  // the one-entry snapshot answers load_all
    // "b" has been on disk from the start, but the snapshot made by load("a") does not know it.
    // load_all therefore gives 1 entry until that snapshot is 2 s old, and 2 after the scan.
    advance(std::chrono::seconds(2));
    EXPECT_EQ(cached()->size(), 2u);
}

TEST_F(StoreTest, LoadTrustsTheSnapshotUntilTheNextScan) {
    save(binary_marker("web"));
    const InstanceMarker first = load("web").value();
    // Deleted without the store's knowledge, so only a look at the disk could reveal it.
    fs::remove(marker_file("web"));
    // Far beyond the 2 s limit for load_all. A single load that finds its name in the snapshot
    // does not check the age, so the deleted marker is still returned until fresh() scans.
    advance(std::chrono::hours(1));
    events();
    EXPECT_EQ(load("web"), first);
    EXPECT_EQ(events(),
              (std::vector{event(Level::Debug, "Returning cached instance marker for: web")}));
    fresh();
    EXPECT_EQ(load("web"), std::nullopt);
}

TEST_F(StoreTest, LoadOfAMissingMarkerCreatesNothing) {
    events();
    EXPECT_EQ(load("ghost"), std::nullopt);
    EXPECT_EQ(events(), (std::vector{event(Level::Debug, "No instance marker found for: ghost")}));
    EXPECT_FALSE(fs::exists(services() / "ghost"));
    // The cache stays empty: a later save does not create a snapshot either.
    save(binary_marker("web"));
    events();
    // The Info event is the proof of a disk read; a snapshot hit would log "Returning cached
    // instance marker" instead.
    load("web");
    EXPECT_EQ(events(),
              (std::vector{event(Level::Info, "Loaded instance marker for service: web")}));
}

TEST_F(StoreTest, SaveEditsAPresentSnapshotCopyOnWrite) {
    const MarkerSnapshot before = fresh();
    InstanceMarker m = binary_marker("web");
    save(m);
    const MarkerSnapshot after = cached();
    EXPECT_TRUE(before->empty());
    ASSERT_EQ(after->size(), 1u);
    // The snapshot entry and the file carry the same updated_at: save stamps one copy and uses it
    // for both.
    EXPECT_EQ(after->at("web"), read_marker(read_text(marker_file("web"))).value());
    EXPECT_GT(after->at("web").updated_at, m.updated_at);
}

TEST_F(StoreTest, SaveFailuresLeaveFilesAndSnapshotAlone) {
    const MarkerSnapshot snapshot = fresh();
    InstanceMarker no_process = binary_marker("web");
    // Validation comes before any directory is made, so a refused marker leaves no "web"
    // directory, as checked below.
    no_process.process.reset();
    EXPECT_EQ(
        run(store->save(no_process)).error().message(),
        "Manifest error: Invalid instance marker: Binary service missing process information");
    InstanceMarker unnamed = binary_marker("");
    EXPECT_EQ(run(store->save(unnamed)).error().message(),
              "Manifest error: Invalid instance marker: Service name cannot be empty");
    EXPECT_FALSE(fs::exists(services() / "web"));

    save(binary_marker("web"));
    const std::string previous = read_text(marker_file("web"));
    InstanceMarker bad_path = binary_marker("web");
    // The byte 0xff cannot occur in UTF-8, so the path has no JSON form. Serialization fails
    // before the existing file is touched, which is why the previous text survives and no
    // temporary file appears.
    bad_path.process->binary_path = std::string("/bin/\xff");
    EXPECT_EQ(run(store->save(bad_path)).error().message(),
              "Serialization error: Failed to serialize instance marker: path contains invalid "
              "UTF-8 characters");
    EXPECT_EQ(read_text(marker_file("web")), previous);
    EXPECT_EQ(names_in(services() / "web"), std::vector<std::string>{"instance.json"});

    // Here the marker itself is valid and the failure comes from the file system: a regular file
    // has the name that the service directory needs.
    write_file(services() / "blocked", "a file where the directory should be");
    EXPECT_EQ(run(store->save(binary_marker("blocked"))).error().message(),
              "File system error at '" + (services() / "blocked").string() +
                  "': Failed to create service directory: Not a directory");
    // Answered from the snapshot, as the clock stands still: a marker enters it only if its save
    // succeeded.
    EXPECT_FALSE(cached()->contains("blocked"));
}

TEST_F(StoreTest, RemoveDropsTheEntryTheFileAndAnEmptyDirectory) {
    save(binary_marker("web"));
    save(binary_marker("api"));
    // A second file keeps the "api" directory from being empty, so its removal must stop at the
    // marker, while "web" loses its directory too.
    write_file(services() / "api" / "stdout.log", "log line\n");
    const MarkerSnapshot before = fresh();
    events();

    ASSERT_TRUE(run(store->remove("web")));
    ASSERT_TRUE(run(store->remove("api")));
    // Removing a service that was never saved succeeds and logs the same message as a real
    // removal.
    ASSERT_TRUE(run(store->remove("never")));
    EXPECT_EQ(events(),
              (std::vector{event(Level::Info, "Deleted instance marker for service: web"),
                           event(Level::Info, "Deleted instance marker for service: api"),
                           event(Level::Info, "Deleted instance marker for service: never")}));
    EXPECT_FALSE(fs::exists(services() / "web"));
    EXPECT_EQ(names_in(services() / "api"), std::vector<std::string>{"stdout.log"});
    EXPECT_EQ(before->size(), 2u);  // the map handed out is unchanged
    // No time has passed, so this is the edited snapshot and not a new scan; the two loads after
    // it find nothing either.
    EXPECT_TRUE(cached()->empty());
    EXPECT_EQ(load("web"), std::nullopt);
    EXPECT_EQ(load("api"), std::nullopt);
}

TEST_F(StoreTest, RemoveFailureKeepsTheFile) {
    save(binary_marker("web"));
    fresh();
    // A non-empty directory in place of the marker file cannot be unlinked.
    fs::remove(marker_file("web"));
    // The parent directories created here include one named instance.json, which unlink rejects
    // with EISDIR.
    write_file(marker_file("web") / "inner", "x");
    const auto r = run(store->remove("web"));
    EXPECT_EQ(r.error().message(), "File system error at '" + marker_file("web").string() +
                                       "': Failed to delete marker file: Is a directory");
    // The entry leaves the snapshot even though the file could not be deleted, so after a failed
    // remove the two disagree until a later scan.
    EXPECT_FALSE(cached()->contains("web"));
    EXPECT_TRUE(fs::exists(marker_file("web") / "inner"));
}

// The restart record of a service without marker: beside where the marker was, private, no
// marker for the scan; unreadable content is dropped, not passed on.
TEST_F(StoreTest, RestartRecordFileRoundTripsAndIsNoMarker) {
    RestartInfo record;
    record.count = 3;
    record.consecutive_failures = 2;
    record.last_restart = *base::parse_rfc3339("2026-12-27T10:00:00Z");
    record.next_eligible = *base::parse_rfc3339("2026-12-27T10:00:40Z");
    ASSERT_TRUE(run(store->save_restart_record("web", record)));
    const fs::path file = services() / "web" / "restart.json";
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_EQ(mode_of(services() / "web"), 0700);
    EXPECT_EQ(run(store->load_restart_record("web")).value(), record);
    // The directory holds restart.json and no instance.json, so neither a scan nor a load sees a
    // service in it.
    EXPECT_TRUE(fresh()->empty());
    EXPECT_EQ(load("web"), std::nullopt);

    // The log file keeps the directory in place when the record is removed, which lets the next
    // lines check that nothing else was deleted.
    write_file(services() / "web" / "stdout.log", "kept\n");
    ASSERT_TRUE(run(store->remove_restart_record("web")));
    ASSERT_TRUE(run(store->remove_restart_record("web")));  // none left: nothing to do
    EXPECT_EQ(names_in(services() / "web"), std::vector<std::string>{"stdout.log"});
    EXPECT_EQ(run(store->load_restart_record("web")).value(), std::nullopt);

    // Valid JSON with a string where a number belongs. The load reports no record instead of an
    // error and deletes the file, so the same content is not met again.
    write_file(file, "{\"count\": \"three\"}");
    EXPECT_EQ(run(store->load_restart_record("web")).value(), std::nullopt);
    EXPECT_FALSE(fs::exists(file));

    for (const std::string name : {"", "..", "a/b"}) {
        EXPECT_FALSE(run(store->save_restart_record(name, record)));
        EXPECT_FALSE(run(store->load_restart_record(name)));
        EXPECT_FALSE(run(store->remove_restart_record(name)));
    }
    // None of the three refused names left an entry; "a/b", for one, would have created a
    // directory "a" here.
    EXPECT_EQ(names_in(services()), std::vector<std::string>{"web"});
}

TEST_F(StoreTest, RefusedNamesNeverReachTheFileSystem) {
    // The explicit length of 3 keeps the NUL byte inside the name. Built from the literal alone,
    // the string would end at the NUL and be the valid name "a".
    const std::string names[] = {"", ".", "..", "a/b", "../x", std::string("a\0b", 3)};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // A refused name is simply not found for load, while remove and save return a Manifest
        // error for it.
        EXPECT_EQ(load(name), std::nullopt);
        const auto removed = run(store->remove(name));
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind(), KelvaneError::Kind::Manifest);
        EXPECT_EQ(removed.error().text(), *base::check_service_name(name));
        EXPECT_FALSE(store->marker_path(name));
        InstanceMarker m = binary_marker(name);
        const auto saved = run(store->save(m));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind(), KelvaneError::Kind::Manifest);
    }
    // Save puts the reason behind "Invalid instance marker: ", whereas remove gives the bare text
    // of check_service_name, as compared in the loop.
    EXPECT_EQ(run(store->save(binary_marker(".."))).error().message(),
              "Manifest error: Invalid instance marker: Invalid service name '..': '.' and '..' "
              "are not allowed");
    // Checked one level above the services directory, because "../x" would resolve to a sibling of
    // it.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"services"});
    EXPECT_TRUE(fs::is_empty(services()));
}

TEST_F(StoreTest, ScanRemovesOnlyUnusableMarkerFiles) {
    save(binary_marker("good"));
    // Four ways to be unusable follow: text that is not JSON, a marker that parses but fails
    // validation, bytes that are not UTF-8, and a sound marker for "b" stored under "a".
    write_file(services() / "broken" / "instance.json", "garbage");
    write_file(services() / "broken" / "stdout.log", "kept");
    InstanceMarker no_process = binary_marker("invalid");
    no_process.process.reset();
    write_file(marker_file("invalid"), to_json(no_process, json::Style::Pretty).value());
    write_file(marker_file("bytes"), "{\"service_name\": \"\xff\"}");
    write_file(marker_file("a"), to_json(binary_marker("b"), json::Style::Pretty).value());
    events();

    const MarkerSnapshot all = fresh();
    EXPECT_EQ(all->size(), 1u);
    EXPECT_TRUE(all->contains("good"));
    const auto path = [&](std::string_view n) { return marker_file(n).string(); };
    std::vector<std::string> got = events();
    // Services are scanned in directory order, which is not fixed, so the events are sorted before
    // comparing. The key starts at the first space and so leaves out the level; "Loaded 1" comes
    // before "Loaded instance" because digits sort before letters.
    std::sort(got.begin(), got.end(), [](const std::string& x, const std::string& y) {
        return x.substr(x.find(' ')) < y.substr(y.find(' '));
    });
    EXPECT_EQ(got,
              (std::vector{
                  event(Level::Error, "Failed to load instance marker from " + path("broken") +
                                          ": Serialization error: Failed to parse marker "
                                          "file " +
                                          path("broken") +
                                          ": expected value at line 1 column 1. Skipping."),
                  event(Level::Error, "Failed to load instance marker from " + path("bytes") +
                                          ": File system error at '" + path("bytes") +
                                          "': Failed to read marker file: stream did not "
                                          "contain valid UTF-8. Skipping."),
                  event(Level::Error, "Failed to load instance marker from " + path("invalid") +
                                          ": Manifest error: Invalid marker in " + path("invalid") +
                                          ": Binary service missing process information. "
                                          "Skipping."),
                  event(Level::Debug, "Loaded 1 instance markers from disk"),
                  event(Level::Info, "Loaded instance marker for service: good"),
                  event(Level::Warn, "Service name mismatch in " + path("a") +
                                         ": expected 'a', found 'b'. Removing mismatched "
                                         "marker."),
              }));
    // A scan deletes just the marker file. The directory stays even when that leaves it empty,
    // unlike after remove().
    for (const char* name : {"broken", "invalid", "bytes", "a"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fs::exists(marker_file(name)));
        EXPECT_TRUE(fs::is_directory(services() / name));
    }
    EXPECT_EQ(names_in(services() / "broken"), std::vector<std::string>{"stdout.log"});
}

TEST_F(StoreTest, ScanIgnoresWhatIsNoMarker) {
    save(binary_marker("web"));
    write_file(services() / "stray-file", "x");
    write_file(services() / "logs-only" / "stdout.log", "x");
    // Left as if a save had been cut short. A scan looks for the exact name instance.json, so this
    // file is neither read nor cleaned up.
    write_file(services() / "web" / ".instance.json.tmp.1.2.3", "{");
    fs::create_directories(services() / "dangling");
    // The link exists but its target does not, so it counts as a missing marker, and the link
    // itself is kept.
    fs::create_symlink(dir.path() / "nowhere", services() / "dangling" / "instance.json");
    save(binary_marker("linked"));
    // The real directory is now called "elsewhere", yet the marker inside names "linked". It is
    // accepted because the expected name comes from the entry under services, not from the link's
    // target.
    fs::rename(services() / "linked", dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", services() / "linked");
    // A name that is not UTF-8 cannot be a service name. The log shows the bad byte as U+FFFD,
    // which keeps the message printable.
    fs::create_directories(services() / "bad\xff");
    events();

    const MarkerSnapshot all = fresh();
    EXPECT_EQ(all->size(), 2u);
    EXPECT_TRUE(all->contains("web"));
    EXPECT_TRUE(all->contains("linked"));  // a link to a directory is a service directory
    const std::vector<std::string> got = events();
    EXPECT_EQ(std::count(got.begin(), got.end(),
                         event(Level::Warn, "Skipping directory with invalid name: " +
                                                services().string() + "/bad\uFFFD")),
              1);
    // The exact count also shows that the stray file, the directory with just a log and the
    // dangling link are passed over without a message.
    EXPECT_EQ(got.size(), 4u);  // the WARN, two INFO, the closing DEBUG
    EXPECT_TRUE(fs::exists(services() / "stray-file"));
    EXPECT_TRUE(fs::exists(services() / "web" / ".instance.json.tmp.1.2.3"));
    EXPECT_TRUE(fs::is_symlink(services() / "dangling" / "instance.json"));
}

TEST_F(StoreTest, LoadRemovesCorruptAndMismatchedMarkers) {
    // The number stands at column 18: the brace, the quoted key of 14 characters, the colon and
    // the space take up the first 17.
    write_file(marker_file("web"), "{\"service_name\": 1}");
    write_file(marker_file("other"), to_json(binary_marker("api"), json::Style::Pretty).value());
    write_file(services() / "other" / "stderr.log", "x");
    events();
    EXPECT_EQ(load("web"), std::nullopt);
    EXPECT_EQ(load("other"), std::nullopt);
    EXPECT_EQ(events(), (std::vector{
                            event(Level::Error,
                                  "Failed to load marker for web: Serialization error: Failed "
                                  "to parse marker file " +
                                      marker_file("web").string() +
                                      ": invalid type: integer `1`, expected a string at line 1 "
                                      "column 18. Removing corrupt marker."),
                            event(Level::Warn,
                                  "Service name mismatch in marker: expected 'other', found "
                                  "'api'. Removing marker."),
                        }));
    EXPECT_FALSE(fs::exists(marker_file("web")));
    EXPECT_FALSE(fs::exists(marker_file("other")));
    EXPECT_TRUE(fs::exists(services() / "other" / "stderr.log"));
    // The marker found under "other" must not enter a snapshot under the name written inside it.
    EXPECT_THROW(cached()->at("api"), std::out_of_range);
}

// A marker that cannot be read (here: a directory named instance.json, so read(2) fails with
// EISDIR) is no proof of corruption: it is reported and left in place.
TEST_F(StoreTest, ATransientReadFailureNeverDeletesTheMarker) {
    fs::create_directories(marker_file("web"));
    // Gives the directory some content, so that a removal of everything below the marker path
    // would be noticed.
    write_file(marker_file("web") / "keep", "x");
    events();
    EXPECT_TRUE(fresh()->empty());
    const std::string p = marker_file("web").string();
    EXPECT_EQ(events(), (std::vector{
                            event(Level::Error, "Failed to load instance marker from " + p +
                                                    ": File system error at '" + p +
                                                    "': Failed to read marker file: Is a "
                                                    "directory. Skipping."),
                            event(Level::Debug, "Loaded 0 instance markers from disk"),
                        }));
    // A single load treats the failure like the scan does: it logs an error, returns nothing and
    // leaves the path alone.
    EXPECT_EQ(load("web"), std::nullopt);
    EXPECT_EQ(events(),
              (std::vector{
                  event(Level::Error, "Failed to load marker for web: File system error at '" + p +
                                          "': Failed to read marker file: Is a "
                                          "directory. Skipping.")}));
    EXPECT_TRUE(fs::exists(marker_file("web") / "keep"));
    fresh();  // and again on the next scan
    EXPECT_TRUE(fs::exists(marker_file("web") / "keep"));

    // A FIFO in the marker's place neither hangs the scan nor is removed.
    fs::create_directories(services() / "pipe");
    // Opening a FIFO for reading normally blocks until a writer appears. No writer comes here, so
    // a plain open would hang the test.
    ASSERT_EQ(::mkfifo(marker_file("pipe").c_str(), 0600), 0);
    events();
    EXPECT_TRUE(fresh()->empty());
    const std::vector<std::string> got = events();
    // Counted instead of compared as a whole list, because the unreadable "web" entry is still
    // there and reports its own error in the same scan.
    EXPECT_EQ(
        std::count(got.begin(), got.end(),
                   event(Level::Error,
                         "Failed to load instance marker from " + marker_file("pipe").string() +
                             ": File system error at '" + marker_file("pipe").string() +
                             "': Failed to read marker file: not a "
                             "regular file. Skipping.")),
        1);
    EXPECT_TRUE(fs::is_fifo(marker_file("pipe")));
}

// A save that replaces a corrupt marker between its read and its removal is never deleted.
TEST_F(StoreTest, ACorruptMarkerReplacedMeanwhileIsKept) {
    StoreOptions options;
    // Runs after the corrupt file was read and before it is removed, and puts a valid marker in
    // its place.
    options.before_removal = [](const fs::path& path) {
        ASSERT_TRUE(base::atomic_write(
            path, to_json(binary_marker("web"), json::Style::Pretty).value(), 0600));
    };
    // Works on the same directory and logs to the same capture as the fixture's own store.
    auto racing = make_store(std::move(options));
    const std::string p = marker_file("web").string();
    for (bool scan : {true, false}) {
        SCOPED_TRACE(scan);
        // Corrupts the file again for each round, since the round before leaves the valid
        // replacement behind.
        write_file(marker_file("web"), "{");
        events();
        if (scan) {
            EXPECT_TRUE(run(racing->load_all_fresh()).value()->empty());
            EXPECT_EQ(events().at(1),
                      event(Level::Debug, "Failed to remove corrupt marker file " + p +
                                              ": the file changed since it was read"));
        } else {
            // Nothing is returned although a valid marker is now on disk: the load answers for the
            // content it read and does not read a second time.
            EXPECT_EQ(run(racing->load("web")).value(), std::nullopt);
            EXPECT_EQ(events().at(1), event(Level::Debug,
                                            "Failed to remove corrupt marker: the "
                                            "file changed since it was read"));
        }
        EXPECT_EQ(read_marker(read_text(marker_file("web"))).value(), binary_marker("web"));
    }
}

// A removal or a save that lands while a load reads the file is not undone by the load: what it
// read is returned, but never cached over the newer state.
TEST_F(StoreTest, ALoadNeverCachesWhatARemovalOrASaveOutdatedMeanwhile) {
    // Declared before the store whose hook refers to it, so it is destroyed later than that store.
    std::function<async::awaitable<void>()> meanwhile;
    StoreOptions options;
    options.after_read = [&meanwhile](const std::string&) -> async::awaitable<void> {
        // The exchange empties `meanwhile` first, so the step runs for one load and the following
        // load proceeds undisturbed. `step` also keeps the closure, and with it the captures,
        // alive until the coroutine has finished.
        if (auto step = std::exchange(meanwhile, nullptr)) co_await step();
    };
    auto racing = make_store(std::move(options));
    InstanceMarker older = binary_marker("web");
    InstanceMarker newer = older;
    // The differing pid tells which of the two versions a load returned.
    newer.process->pid = older.process->pid + 1;

    // Save creates no snapshot, so the load below has to read the file and thereby reaches the
    // hook.
    ASSERT_TRUE(run(racing->save(older)));
    meanwhile = [&]() -> async::awaitable<void> { EXPECT_TRUE(co_await racing->remove("web")); };
    EXPECT_EQ(run(racing->load("web")).value()->process->pid, older.process->pid);
    // Had the first load cached what it read, this one would return the removed marker from the
    // snapshot.
    EXPECT_EQ(run(racing->load("web")).value(), std::nullopt);

    ASSERT_TRUE(run(racing->save(older)));
    meanwhile = [&]() -> async::awaitable<void> { EXPECT_TRUE(co_await racing->save(newer)); };
    EXPECT_EQ(run(racing->load("web")).value()->process->pid, older.process->pid);
    // With pid p in the older marker, the load above returns p, read before the save, and this one
    // returns p + 1. A cached older marker would give p twice.
    EXPECT_EQ(run(racing->load("web")).value()->process->pid, newer.process->pid);
}

TEST_F(StoreTest, LoadMarkerFromFileReportsEachFailureKind) {
    save(binary_marker("web"));
    EXPECT_EQ(run(InstanceStore::load_marker_from_file(marker_file("web"))).value().service_name,
              "web");
    // A missing file is an error at this level, while load() turns the same situation into an
    // empty result.
    const fs::path missing = services() / "x" / "instance.json";
    EXPECT_EQ(run(InstanceStore::load_marker_from_file(missing)).error().message(),
              "File system error at '" + missing.string() +
                  "': Failed to read marker file: No such file or directory");
}

}  // namespace
}  // namespace kelvane::reconciler
