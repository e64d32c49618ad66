// The controller's artifact cache: hits, reuse of a cached archive, failed fills, concurrent fills.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/time.hpp"
#include "base/log.hpp"
#include "reconciler/controller_test_env.hpp"

namespace kelvane::reconciler {
namespace {

using namespace testing;
using base::log::Level;
using kelvane::test::Reply;

constexpr std::string_view kTarget = "kelvane::reconciler::controller";

// Mirrors the cache layout, services/<name>/<source hash> below the cache directory. The hash is
// calculated from the service as it stands, so take this path after the last change to s.
fs::path hash_dir_of(const ControllerEnv& env, const manifest::Service& s) {
    return env.cache_dir / "services" / s.name / s.calculate_source_hash();
}

// Names in the hash directory, sorted.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    // The error_code form turns a missing directory into an empty list instead of an exception, so
    // an empty result means either no directory or nothing in it.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    // Directory order is unspecified, and the tests compare whole lists.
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

TEST(ControllerCache, DownloadsOnceThenHits) {
    base::log::ScopedCapture log;
    ControllerEnv env;
    auto s = env.binary_service("web", {});
    auto tree = env.runtime.block_on(env.controller->download_and_extract(s));
    ASSERT_TRUE(tree.has_value()) << tree.error().message();
    const fs::path hash_dir = hash_dir_of(env, s);
    EXPECT_EQ(*tree, hash_dir / "extracted");
    EXPECT_TRUE(fs::is_regular_file(*tree / "bin/svc"));
    // The list is exact, so a temporary left over from the download or the unpacking would fail
    // here as an extra entry.
    EXPECT_EQ(entries(hash_dir), (std::vector<std::string>{"extracted", "svc.tar.gz"}));
    EXPECT_EQ(env.http.request_count("/svc.tar.gz"), 1u);
    EXPECT_EQ(log->messages(Level::Info, kTarget),
              (std::vector<std::string>{
                  "Downloading service 'web' from: " + s.source,
                  "Downloaded archive for service 'web' to: " + (hash_dir / "svc.tar.gz").string(),
                  "Extracting archive for service 'web'"}));
    EXPECT_TRUE(log->contains(Level::Debug, kTarget, "Extracted archive to: " + tree->string()));

    // Cleared so that the lists below hold the second call's messages alone: a hit logs one debug
    // line and nothing at info level.
    log->clear();
    auto again = env.runtime.block_on(env.controller->download_and_extract(s));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *tree);
    EXPECT_EQ(env.http.request_count("/svc.tar.gz"), 1u);
    EXPECT_EQ(log->messages(Level::Info, kTarget), std::vector<std::string>{});
    EXPECT_EQ(log->messages(Level::Debug, kTarget),
              std::vector<std::string>{"Service 'web' already extracted at: " + tree->string() +
                                       " (source hash: " + s.calculate_source_hash() + ")"});
}

TEST(ControllerCache, AnyExtractedEntryIsAHitWithoutRequest) {
    ControllerEnv env;
    auto s = env.binary_service("web", {});
    s.source = env.http.url("/missing.tar.gz");
    const fs::path hash_dir = hash_dir_of(env, s);
    fs::create_directories(hash_dir);
    // The hit test asks whether the name exists, not what it is. A half-unpacked tree under this
    // name would therefore be served as complete, which is why failed fills must not leave one.
    archive_test::write_file(hash_dir / "extracted", "a plain file");
    auto tree = env.runtime.block_on(env.controller->download_and_extract(s));
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(*tree, hash_dir / "extracted");
    EXPECT_TRUE(env.http.requests().empty());
}

TEST(ControllerCache, CachedArchiveIsUnpackedWithoutRequest) {
    base::log::ScopedCapture log;
    ControllerEnv env;
    auto s = env.binary_service("web", {});
    // The archive name comes from the last URL segment, so this source still maps to "svc.tar.gz",
    // the file planted below.
    s.source = env.http.url("/elsewhere/svc.tar.gz");
    const fs::path hash_dir = hash_dir_of(env, s);
    fs::create_directories(hash_dir);
    archive_test::write_file(hash_dir / "svc.tar.gz", service_archive());
    auto tree = env.runtime.block_on(env.controller->download_and_extract(s));
    ASSERT_TRUE(tree.has_value()) << tree.error().message();
    EXPECT_TRUE(fs::is_regular_file(*tree / "index.html"));
    EXPECT_TRUE(env.http.requests().empty());
    // The "Downloading" line appears even though nothing is fetched; what tells a cached archive
    // apart is the absent "Downloaded archive" line and the debug message.
    EXPECT_EQ(log->messages(Level::Info, kTarget),
              (std::vector<std::string>{"Downloading service 'web' from: " + s.source,
                                        "Extracting archive for service 'web'"}));
    EXPECT_TRUE(log->contains(Level::Debug, kTarget,
                              "Archive already cached at: " + (hash_dir / "svc.tar.gz").string()));
}

TEST(ControllerCache, FailedDownloadLeavesNothingReusable) {
    ControllerEnv env;
    auto bad = env.binary_service("web", {});
    bad.source = env.http.url("/gone.tar.gz");
    env.http.route("/gone.tar.gz", Reply::with_status(404, "no"));
    auto r = env.runtime.block_on(env.controller->download_and_extract(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Network error: HTTP 404 Not Found from '" + bad.source + "'");
    // A partial file left here would be taken for a cached archive by the next call and unpacked
    // without a request.
    EXPECT_EQ(entries(hash_dir_of(env, bad)), std::vector<std::string>{});

    // Now the archive is there: the next call downloads it and succeeds.
    env.http.route("/gone.tar.gz", Reply::ok(service_archive()));
    auto ok = env.runtime.block_on(env.controller->download_and_extract(bad));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    // One request for the 404 and one for the retry: the failure is not remembered.
    EXPECT_EQ(env.http.request_count("/gone.tar.gz"), 2u);
}

TEST(ControllerCache, BrokenBodyLeavesNoArchive) {
    ControllerEnv env;
    auto s = env.binary_service("web", {});
    s.source = env.http.url("/short.tar.gz");
    // Only 40 bytes go out under an announced length of 100000, so the reply starts well and then
    // breaks off in the body. That is a different failure from an error status, and it too must
    // leave no file behind.
    Reply short_body = Reply::ok(service_archive().substr(0, 40));
    short_body.headers.emplace_back("Content-Length", "100000");
    short_body.content_length = false;
    env.http.route("/short.tar.gz", short_body);
    auto r = env.runtime.block_on(env.controller->download_and_extract(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(entries(hash_dir_of(env, s)), std::vector<std::string>{});
}

TEST(ControllerCache, FailedUnpackLeavesNoTree) {
    ControllerEnv env;
    auto s = env.binary_service("web", {});
    s.source = env.http.url("/corrupt.tar.gz");
    std::string corrupt = service_archive();
    // Half an archive, but sent in full as far as HTTP is concerned: the download succeeds and the
    // unpacking fails.
    corrupt.resize(corrupt.size() / 2);
    env.http.route("/corrupt.tar.gz", Reply::ok(corrupt));
    auto r = env.runtime.block_on(env.controller->download_and_extract(s));
    ASSERT_FALSE(r.has_value());
    const fs::path hash_dir = hash_dir_of(env, s);
    EXPECT_EQ(r.error().kind(), KelvaneError::Kind::FileSystem);
    // The error names the final tree path, so callers see the same location whether the unpacking
    // worked or not.
    EXPECT_EQ(r.error().path(), hash_dir / "extracted");
    // The archive is complete as the server sent it and stays; no tree, no temporary.
    EXPECT_EQ(entries(hash_dir), std::vector<std::string>{"corrupt.tar.gz"});
}

TEST(ControllerCache, UnknownFormatCreatesNoTree) {
    ControllerEnv env;
    auto s = env.binary_service("web", {});
    s.source = env.http.url("/svc.rar");
    env.http.route("/svc.rar", Reply::ok("whatever"));
    auto r = env.runtime.block_on(env.controller->download_and_extract(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), KelvaneError::Kind::Binary);
    // The refusal comes after the download: the archive is kept, while no "extracted" entry was
    // made.
    EXPECT_EQ(entries(hash_dir_of(env, s)), std::vector<std::string>{"svc.rar"});
}

TEST(ControllerCache, ConcurrentCallsDownloadOnce) {
    ControllerEnv env;
    env.http.route("/slow.tar.gz", [](const kelvane::test::RecordedRequest&) {
        // The delay holds the first download open while the second call arrives. Without it the
        // second call could simply find a finished tree, and sharing a running fill would go
        // untested.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return Reply::ok(service_archive());
    });
    auto s = env.binary_service("web", {});
    s.source = env.http.url("/slow.tar.gz");
    // The pointer and the service are parameters taken by value, so the coroutine frame owns them
    // across suspensions. Captures would live in the lambda object instead, which the coroutine
    // does not keep alive.
    auto both = [](std::shared_ptr<ServiceController> c,
                   manifest::Service s) -> async::awaitable<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        // Operator && runs both calls at once and waits for both. A failed Result is a value, not
        // an exception, so it does not cancel the other call.
        auto [a, b] = co_await (c->download_and_extract(s) && c->download_and_extract(s));
        co_return a.has_value() && b.has_value() && *a == *b;
    };
    EXPECT_TRUE(env.runtime.block_on(both(env.controller, s)));
    EXPECT_EQ(env.http.request_count("/slow.tar.gz"), 1u);
}

TEST(ControllerCache, AbandonedCallLeavesTheFillRunning) {
    ControllerEnv env;
    env.http.route("/slow.tar.gz", [](const kelvane::test::RecordedRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return Reply::ok(service_archive());
    });
    auto s = env.binary_service("web", {});
    s.source = env.http.url("/slow.tar.gz");
    auto bounded = [](std::shared_ptr<ServiceController> c,
                      manifest::Service s) -> async::awaitable<bool> {
        // The caller gives up after 50 ms while the server sleeps for 300 ms, so the download is
        // still under way when the timeout fires.
        auto r = co_await async::with_timeout(c->download_and_extract(s), std::chrono::milliseconds(50));
        co_return r.has_value();
    };
    EXPECT_FALSE(env.runtime.block_on(bounded(env.controller, s)));
    // The second call joins the fill that the first one began. Had the timeout cancelled that
    // fill, this call would need a request of its own and the count below would be 2.
    auto tree = env.runtime.block_on(env.controller->download_and_extract(s));
    ASSERT_TRUE(tree.has_value()) << tree.error().message();
    EXPECT_EQ(env.http.request_count("/slow.tar.gz"), 1u);
}

TEST(ControllerCache, UnusableNameIsRefusedBeforeAnyFileWork) {
    ControllerEnv env;
    // The name becomes a path component of the cache: "" and "." would collapse onto the parent,
    // ".." would climb out of it and "a/b" would add a level.
    for (const char* name : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(name);
        auto s = env.binary_service(name, {});
        auto r = env.runtime.block_on(env.controller->download_and_extract(s));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), KelvaneError::Kind::Service);
        EXPECT_EQ(r.error().name(), name);
    }
    // The cache directory itself must be absent, so the name check has to come before any
    // directory is created.
    EXPECT_FALSE(fs::exists(env.cache_dir));
    EXPECT_TRUE(env.http.requests().empty());
}

TEST(ControllerCache, RelativeCacheDirectoryIsMadeAbsolute) {
    async::Runtime runtime(1);
    // A null store is enough, because the test only reads the two paths back.
    auto c = ServiceController::create(runtime.executor(), nullptr, "data", "cache");
    EXPECT_TRUE(c->cache_dir().is_absolute());
    EXPECT_TRUE(c->data_dir().is_absolute());
    EXPECT_EQ(c->cache_dir(), fs::current_path() / "cache");
}

}  // namespace
}  // namespace kelvane::reconciler
