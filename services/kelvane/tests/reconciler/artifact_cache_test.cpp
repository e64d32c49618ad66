// The artifact cache: hits, reuse of a cached archive, failed fills, concurrent fills.
#include "reconciler/artifact_cache.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/time.hpp"
#include "base/log.hpp"
#include "reconciler/controller_test_env.hpp"

namespace kelvane::reconciler {
namespace {

using namespace test;
using base::log::Level;
using kelvane::test::Reply;

// The cache logs under the controller's target, so the captured lines are looked up by it.
constexpr std::string_view kTarget = "kelvane::reconciler::controller";

// The controller's environment (runtime, loopback archive server, directories) with a cache of
// its own.
struct CacheEnv : ControllerEnv {
    // The base class is built first, so its runtime and cache_dir are ready for this initialiser.
    std::shared_ptr<ArtifactCache> cache = ArtifactCache::create(runtime.executor(), cache_dir);
    // A destructor's body runs before the members and the base are destroyed, so the runtime is
    // still there to carry the shutdown to its end.
    ~CacheEnv() { runtime.block_on(cache->shutdown()); }
};

// A gate the archive server's handler waits at until the test opens it; `arrived` is set when
// the first request has reached the handler.
struct Gate {
    std::promise<void> open;
    // Has to follow `open`, from which it is initialised. Being shared, it lets several handler
    // calls wait for the same opening.
    std::shared_future<void> opened = open.get_future().share();
    std::promise<void> first;
    std::future<void> arrived = first.get_future();
    std::once_flag once;

    kelvane::test::Reply pass() {
        // A promise can be set only once and a second set_value would throw, so later requests
        // skip this.
        std::call_once(once, [this] { first.set_value(); });
        // Blocks the calling handler until the gate opens. After that, requests pass straight
        // through.
        opened.wait();
        return kelvane::test::Reply::ok(service_archive());
    }
};

// A service whose archive is served only once `gate` opens.
manifest::Service gated_service(CacheEnv& env, Gate& gate) {
    env.http.route("/slow.tar.gz",
                   [&gate](const kelvane::test::RecordedRequest&) { return gate.pass(); });
    auto s = env.binary_service("web", {});
    s.source = env.http.url("/slow.tar.gz");
    return s;
}

// Repeats the cache's layout, services/<name>/<source hash>, so that tests can prepare or inspect
// the directory without asking the cache.
fs::path hash_dir_of(const ControllerEnv& env, const manifest::Service& s) {
    return env.cache_dir / "services" / s.name / s.calculate_source_hash();
}

// Names in the hash directory, sorted.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    // With the error code a missing directory gives an empty list and no exception, so an empty
    // result means either no entries or no directory.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ArchiveFileName, LastPathSegmentWithoutQueryOrFragment) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://h.example/a/app.tar.gz", "app.tar.gz"},
        {"https://h.example/a/app.zip?sig=x", "app.zip"},
        {"https://h.example/a/app.tgz#part", "app.tgz"},
        {"https://h.example/a/", "archive.tar.gz"},
        {"https://h.example", "archive.tar.gz"},
        {"https://h.example?x=/y.zip", "archive.tar.gz"},
        {"https://h.example/a/..", "archive.tar.gz"},
        {"https://h.example/.", "archive.tar.gz"},
        {"", "archive.tar.gz"},
        {"app.zip", "app.zip"},
    };
    for (const auto& [source, name] : cases) {
        SCOPED_TRACE(source);
        EXPECT_EQ(archive_file_name(source), name);
    }
}

TEST(ArtifactCache, DownloadsOnceThenHits) {
    base::log::ScopedCapture log;
    CacheEnv env;
    auto s = env.binary_service("web", {});
    auto tree = env.runtime.block_on(env.cache->download_and_extract(s));
    ASSERT_TRUE(tree.has_value()) << tree.error().message();
    const fs::path hash_dir = hash_dir_of(env, s);
    EXPECT_EQ(*tree, hash_dir / "extracted");
    EXPECT_TRUE(fs::is_regular_file(*tree / "bin/svc"));
    // Only the archive and the tree remain, with no temporary entry beside them.
    EXPECT_EQ(entries(hash_dir), (std::vector<std::string>{"extracted", "svc.tar.gz"}));
    EXPECT_EQ(env.http.request_count("/svc.tar.gz"), 1u);
    EXPECT_EQ(log->messages(Level::Info, kTarget),
              (std::vector<std::string>{
                  "Downloading service 'web' from: " + s.source,
                  "Downloaded archive for service 'web' to: " + (hash_dir / "svc.tar.gz").string(),
                  "Extracting archive for service 'web'"}));
    EXPECT_TRUE(log->contains(Level::Debug, kTarget, "Extracted archive to: " + tree->string()));

    // Cleared so that the second call is judged by its own lines: a hit logs one debug line and
    // nothing at Info.
    log->clear();
    auto again = env.runtime.block_on(env.cache->download_and_extract(s));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *tree);
    EXPECT_EQ(env.http.request_count("/svc.tar.gz"), 1u);
    EXPECT_EQ(log->messages(Level::Info, kTarget), std::vector<std::string>{});
    EXPECT_EQ(log->messages(Level::Debug, kTarget),
              std::vector<std::string>{"Service 'web' already extracted at: " + tree->string() +
                                       " (source hash: " + s.calculate_source_hash() + ")"});
}

TEST(ArtifactCache, AnyExtractedEntryIsAHitWithoutRequest) {
    CacheEnv env;
    auto s = env.binary_service("web", {});
    // No route serves this path, so the call can succeed only by not asking the server.
    s.source = env.http.url("/missing.tar.gz");
    const fs::path hash_dir = hash_dir_of(env, s);
    fs::create_directories(hash_dir);
    // A plain file in place of the tree shows that the cache tests only whether the entry exists,
    // not what it is.
    archive_test::write_file(hash_dir / "extracted", "a plain file");
    auto tree = env.runtime.block_on(env.cache->download_and_extract(s));
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(*tree, hash_dir / "extracted");
    EXPECT_TRUE(env.http.requests().empty());
}

TEST(ArtifactCache, CachedArchiveIsUnpackedWithoutRequest) {
    base::log::ScopedCapture log;
    CacheEnv env;
    auto s = env.binary_service("web", {});
    // Only the last path segment names the cached archive, so a source below "/elsewhere" still
    // finds svc.tar.gz.
    s.source = env.http.url("/elsewhere/svc.tar.gz");
    const fs::path hash_dir = hash_dir_of(env, s);
    fs::create_directories(hash_dir);
    archive_test::write_file(hash_dir / "svc.tar.gz", service_archive());
    auto tree = env.runtime.block_on(env.cache->download_and_extract(s));
    ASSERT_TRUE(tree.has_value()) << tree.error().message();
    EXPECT_TRUE(fs::is_regular_file(*tree / "index.html"));
    EXPECT_TRUE(env.http.requests().empty());
    // The "Downloading" line comes before the look at the cached archive and so appears without a
    // request, while the "Downloaded archive" line is absent.
    EXPECT_EQ(log->messages(Level::Info, kTarget),
              (std::vector<std::string>{"Downloading service 'web' from: " + s.source,
                                        "Extracting archive for service 'web'"}));
    EXPECT_TRUE(log->contains(Level::Debug, kTarget,
                              "Archive already cached at: " + (hash_dir / "svc.tar.gz").string()));
}

TEST(ArtifactCache, FailedDownloadLeavesNothingReusable) {
    CacheEnv env;
    auto bad = env.binary_service("web", {});
    bad.source = env.http.url("/gone.tar.gz");
    env.http.route("/gone.tar.gz", Reply::with_status(404, "no"));
    auto r = env.runtime.block_on(env.cache->download_and_extract(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Network error: HTTP 404 Not Found from '" + bad.source + "'");
    // Neither an archive nor a partial file may stay, as the next call would take it for a cached
    // one.
    EXPECT_EQ(entries(hash_dir_of(env, bad)), std::vector<std::string>{});

    // Now the archive is there: the next call downloads it and succeeds.
    env.http.route("/gone.tar.gz", Reply::ok(service_archive()));
    auto ok = env.runtime.block_on(env.cache->download_and_extract(bad));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    // The failure is not remembered: the second call sends a request of its own.
    EXPECT_EQ(env.http.request_count("/gone.tar.gz"), 2u);
}

TEST(ArtifactCache, BrokenBodyLeavesNoArchive) {
    CacheEnv env;
    auto s = env.binary_service("web", {});
    s.source = env.http.url("/short.tar.gz");
    // The body has 40 bytes while the header announces 100000, so the connection ends before the
    // promised length and the download must count as failed.
    Reply short_body = Reply::ok(service_archive().substr(0, 40));
    short_body.headers.emplace_back("Content-Length", "100000");
    short_body.content_length = false;
    env.http.route("/short.tar.gz", short_body);
    auto r = env.runtime.block_on(env.cache->download_and_extract(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(entries(hash_dir_of(env, s)), std::vector<std::string>{});
}

TEST(ArtifactCache, FailedUnpackLeavesNoTree) {
    CacheEnv env;
    auto s = env.binary_service("web", {});
    s.source = env.http.url("/corrupt.tar.gz");
    std::string corrupt = service_archive();
    // Half of the archive is sent with a matching length, so the download succeeds and only the
    // unpacking fails.
    corrupt.resize(corrupt.size() / 2);
    env.http.route("/corrupt.tar.gz", Reply::ok(corrupt));
    auto r = env.runtime.block_on(env.cache->download_and_extract(s));
    ASSERT_FALSE(r.has_value());
    const fs::path hash_dir = hash_dir_of(env, s);
    EXPECT_EQ(r.error().kind(), KelvaneError::Kind::FileSystem);
    // The error names the tree that was to be made, not the archive that could not be read.
    EXPECT_EQ(r.error().path(), hash_dir / "extracted");
    // The archive is complete as the server sent it and stays; no tree, no temporary.
    EXPECT_EQ(entries(hash_dir), std::vector<std::string>{"corrupt.tar.gz"});
}

TEST(ArtifactCache, UnknownFormatCreatesNoTree) {
    CacheEnv env;
    auto s = env.binary_service("web", {});
    s.source = env.http.url("/svc.rar");
    env.http.route("/svc.rar", Reply::ok("whatever"));
    auto r = env.runtime.block_on(env.cache->download_and_extract(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), KelvaneError::Kind::Binary);
    // The format is refused only after the download, so the archive stays, but no "extracted"
    // entry is made that a later call would take for a hit.
    EXPECT_EQ(entries(hash_dir_of(env, s)), std::vector<std::string>{"svc.rar"});
}

TEST(ArtifactCache, ConcurrentCallsDownloadOnce) {
    CacheEnv env;
    Gate gate;
    auto s = gated_service(env, gate);
    // The coroutine takes its arguments by value and captures nothing: parameters live in the
    // coroutine's own frame, whereas captures would live in the lambda object.
    auto both = [](std::shared_ptr<ArtifactCache> c,
                   manifest::Service s) -> async::awaitable<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The && operator runs both calls side by side and resumes when both are done, so they
        // overlap while the archive is held back.
        auto [a, b] = co_await (c->download_and_extract(s) && c->download_and_extract(s));
        co_return a.has_value() && b.has_value() && *a == *b;
    };
    // block_on keeps its thread until the coroutine ends, so it runs on another one and leaves
    // this thread free to open the gate.
    auto done =
        std::async(std::launch::async, [&] { return env.runtime.block_on(both(env.cache, s)); });
    gate.arrived.wait();  // one fill holds the entry while the download waits at the gate
    gate.open.set_value();
    EXPECT_TRUE(done.get());
    EXPECT_EQ(env.http.request_count("/slow.tar.gz"), 1u);
}

TEST(ArtifactCache, AbandonedCallLeavesTheFillRunning) {
    CacheEnv env;
    Gate gate;
    auto s = gated_service(env, gate);
    // The download cannot finish before the gate opens, so the bound runs out first.
    auto bounded = [](std::shared_ptr<ArtifactCache> c,
                      manifest::Service s) -> async::awaitable<bool> {
        auto r =
            co_await async::with_timeout(c->download_and_extract(s), std::chrono::milliseconds(50));
        co_return r.has_value();
    };
    EXPECT_FALSE(env.runtime.block_on(bounded(env.cache, s)));
    // Returns only once the request has reached the server, so the abandoned call really did leave
    // a download behind.
    gate.arrived.wait();
    gate.open.set_value();
    // Whether this call joins the running fill or finds it finished, it must get the tree without
    // a second request.
    auto tree = env.runtime.block_on(env.cache->download_and_extract(s));
    ASSERT_TRUE(tree.has_value()) << tree.error().message();
    EXPECT_EQ(env.http.request_count("/slow.tar.gz"), 1u);
}

TEST(ArtifactCache, UnusableNameIsRefusedBeforeAnyFileWork) {
    CacheEnv env;
    // The name becomes one component of the cache path, and each of these would lead to some other
    // directory: an empty name or "." to the parent itself, ".." above it, and "a/b" one level
    // deeper.
    for (const char* name : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(name);
        auto s = env.binary_service(name, {});
        auto r = env.runtime.block_on(env.cache->download_and_extract(s));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), KelvaneError::Kind::Service);
        EXPECT_EQ(r.error().name(), name);
    }
    // Not even the cache's root directory exists, so the name is checked before the first
    // directory is made.
    EXPECT_FALSE(fs::exists(env.cache_dir));
    EXPECT_TRUE(env.http.requests().empty());
}

}  // namespace
}  // namespace kelvane::reconciler
