/*
 * Checks how manifests are loaded from files and URLs, and how refresh_manifest loads them again.
 * Path checks, redaction, quote cutting, file reading and the backoff are tested as plain
 * functions; the rest goes through an Orchestrator. A successful load records its path or URL as
 * the manifest's source, and a refresh reads from that source, so it needs a manifest that has
 * one. Many failures are compared by their exact text, because messages must name the cause
 * without giving away credentials or long file content.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "orchestrator/manifest_source.hpp"
#include "orchestrator/orchestrator_test_env.hpp"
#include "support/limited_child.hpp"
#include "support/log_capture.hpp"

namespace kelvane::orchestrator::test {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using kelvane::test::LogCapture;
using kelvane::test::LogLine;
using kelvane::test::Reply;

// The temporary stream closes at the end of the statement, so the text is written out before a
// load that follows. An existing file is replaced.
void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

TEST(ManifestSource, PathChecks) {
    // An empty second string means the path is accepted. The cases also fix the order of the
    // checks: rel/../x is reported as traversal although it is relative too, and the last path is
    // reported for its NUL although it also holds "..". Its length of 17 is given because a plain
    // literal would end at the NUL. Two dots are refused even inside a name, as in /a..b.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/etc/m.json", ""},
        {"/a/../b", "Configuration error: Path traversal is not allowed"},
        {"rel/../x", "Configuration error: Path traversal is not allowed"},
        {"/a..b", "Configuration error: Path traversal is not allowed"},
        {"rel/m.json", "Configuration error: Only absolute paths are allowed"},
        {"", "Configuration error: Only absolute paths are allowed"},
        {std::string("/etc/m.json\0/../x", 17),
         "Configuration error: NUL bytes in paths are not allowed"},
    };
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(path);
        auto r = check_manifest_path(path);
        EXPECT_EQ(r ? std::string() : r.error().message(), want);
    }
}

TEST(ManifestSource, RedactsCredentialsInUrls) {
    // User info is replaced as a whole, even a user name alone. Query values become *** while
    // their keys stay readable; an empty value, a key without "=" and the fragment are kept, and
    // text that is no URL comes back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://host/m.json", "https://host/m.json"},
        {"https://user:pw@host:8443/m", "https://***@host:8443/m"},
        {"http://host/m?token=abc&x=&y", "http://host/m?token=***&x=&y"},
        {"http://u@host?k=v#frag", "http://***@host?k=***#frag"},
        {"not a url", "not a url"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(redact_url(url), want) << url;
}

TEST(ManifestSource, CutsLongQuotedValues) {
    // A value of 40 characters is cut to 32 plus an ellipsis, while one of exactly 32 stays whole.
    const std::string long_value(40, 's');
    EXPECT_EQ(cut_quoted_values("found \"" + long_value + "\" here"),
              "found \"" + std::string(32, 's') + "…\" here");
    EXPECT_EQ(cut_quoted_values("short \"abc\" and \"" + std::string(32, 'x') + "\""),
              "short \"abc\" and \"" + std::string(32, 'x') + "\"");
    // This is 33 characters but 35 bytes. The result keeps 32 characters, the first é included; a
    // cut after 32 bytes would split that é.
    const std::string wide = std::string(31, 'a') + "éé";  // the cut keeps whole characters
    EXPECT_EQ(cut_quoted_values("\"" + wide + "\""), "\"" + std::string(31, 'a') + "é…\"");
    EXPECT_EQ(cut_quoted_values("unbalanced \"abc"), "unbalanced \"abc");
}

TEST(OrchestratorLoad, FileSetsSourceAndNeverEchoesANonManifest) {
    OrchestratorEnv env;
    Orchestrator& orch = env.build();
    const fs::path file = env.base.dir.path() / "m.json";
    // The file names a source of its own, which the path it was loaded from must replace.
    write(file, R"({"version": "5", "services": {}, "source": "elsewhere"})");
    auto loaded = env.run(orch.set_manifest_from_file(file.string()));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->source, file.string());

    // The file is valid JSON but a bare string, which a decoding error could quote. Cut to 32
    // characters, it shows password= and 23 z's at most, so a run of 40 z's would mean the value
    // was not cut.
    const std::string secret = "password=" + std::string(60, 'z');
    write(file, "\"" + secret + "\"");
    auto bad = env.run(orch.set_manifest_from_file(file.string()));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message().find(std::string(40, 'z')), std::string::npos)
        << bad.error().message();

    auto missing = env.run(orch.set_manifest_from_file((env.base.dir.path() / "none").string()));
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message().find("Failed to read manifest file: "), std::string::npos)
        << missing.error().message();
}

// Each load in a child held to a little memory and CPU time: an endless device must not be read
// whole, and a FIFO without a writer must not hold the thread.
TEST(ManifestSource, FilesThatAreNoSmallRegularFileAreRefusedWithoutWaiting) {
    kelvane::test::TempDir dir;
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = dir.path() / "big.json";
    // resize_file needs an existing file, hence the empty one. It then grows to one byte over the
    // limit without the test writing that much data.
    std::ofstream(big).close();
    fs::resize_file(big, kManifestSizeLimit + 1);
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {"/dev/zero", "Not a regular file"},
        {fifo, "Not a regular file"},
        {dir.path(), "Is a directory"},
        {big, "File is larger than 10485760 bytes"},
    };
    for (const auto& [path, e] : cases) {
        SCOPED_TRACE(path.string());
        const std::string want =
            "File system error at '" + path.string() + "': Failed to read manifest file: " + e;
        // 32 << 20 bytes is 32 MiB, enough for an ordinary refusal but not for reading /dev/zero
        // without end.
        EXPECT_EQ(kelvane::test::run_limited({.headroom = 32 << 20, .cpu_seconds = 2},
                                             [p = path.string()] {
                                                 auto r = load_manifest_file(p);
                                                 return r ? "loaded" : r.error().message();
                                             }),
                  want);
    }
}

TEST(OrchestratorLoad, UrlErrorsAndRedactedLogs) {
    OrchestratorEnv env;
    env.base.http.route("/m.json", Reply::ok(R"({"version": "9", "services": {}})"));
    Orchestrator& orch = env.build();
    LogCapture logs;

    const std::string url = env.base.http.url("/m.json");
    auto ok = env.run(orch.set_manifest_from_url(url));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->source, url);

    for (const char* refused : {"HTTP://host/m", "ftp://host/m"}) {
        auto r = env.run(orch.set_manifest_from_url(refused));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  "Configuration error: URL must start with http:// or https://");
    }

    // No route is set for this path, so the server answers 404, and the error has to quote the URL
    // with its token replaced.
    const std::string with_secret = env.base.http.url("/missing?token=hunter2");
    auto missing = env.run(orch.set_manifest_from_url(with_secret));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              "Network error: HTTP 404 Not Found from '" + redact_url(with_secret) + "'");
    for (const LogLine& l : logs.lines()) {
        EXPECT_EQ(l.message.find("hunter2"), std::string::npos) << l.message;
    }
}

TEST(OrchestratorRefresh, ErrorsAndTheFileChecks) {
    OrchestratorEnv env;
    Orchestrator& orch = env.build();
    auto empty = env.run(orch.refresh_manifest());
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "Configuration error: No manifest currently loaded");
    // A refresh that fails still records its time.
    EXPECT_TRUE(env.run(orch.get_status()).last_manifest_refresh_at.has_value());

    ASSERT_TRUE(env.run(orch.set_manifest(env.manifest_of({}, "1"))).has_value());
    auto sourceless = env.run(orch.refresh_manifest());
    ASSERT_FALSE(sourceless.has_value());
    EXPECT_EQ(sourceless.error().message(),
              "Configuration error: Cannot refresh manifest: no source URL available");

    // A source posted in an API body is checked as the file route checks a path.
    for (const char* source : {"relative/m.json", "/etc/../etc/passwd"}) {
        manifest::Manifest m = env.manifest_of({}, "2");
        m.source = source;
        // set_manifest takes the source as it is; the refusal comes only when a refresh tries to
        // use it.
        ASSERT_TRUE(env.run(orch.set_manifest(m)).has_value());
        auto refused = env.run(orch.refresh_manifest());
        ASSERT_FALSE(refused.has_value());
        // Only the kind is compared, since the two sources break different rules: one is relative,
        // the other holds "..".
        EXPECT_EQ(refused.error().kind(), KelvaneError::Kind::Config) << source;
    }

    const fs::path file = env.base.dir.path() / "m.json";
    write(file, R"({"version": "3", "services": {}})");
    ASSERT_TRUE(env.run(orch.set_manifest_from_file(file.string())).has_value());
    // Same path, new version: a 4 below proves that the refresh read the file again.
    write(file, R"({"version": "4", "services": {}})");
    auto refreshed = env.run(orch.refresh_manifest());
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
    EXPECT_EQ(refreshed->version, "4");
}

TEST(OrchestratorRefresh, ABodyOverTheLimitIsRefusedAndTheOldManifestStays) {
    OrchestratorEnv env;
    // Atomic because the handler may run on another thread than the test. It is shared because
    // this variable is destroyed before env, whose server still holds the handler.
    auto endless = std::make_shared<std::atomic<bool>>(false);
    // The endless reply sets no length here, so the limit has to be applied while reading: 160
    // chunks of 64 KiB make exactly 10485760 bytes, and the next one goes over.
    env.base.http.route("/m.json", [endless](const kelvane::test::RecordedRequest&) {
        return endless->load() ? Reply::endless(std::string(64 * 1024, ' '))
                               : Reply::ok(R"({"version": "1", "services": {}})");
    });
    // Refused for its Content-Length, before any of the body is read.
    env.base.http.route(
        "/announced",
        Reply::endless(std::string(64 * 1024, ' ')).header("Content-Length", "11000000"));
    Orchestrator& orch = env.build();
    const std::string url = env.base.http.url("/m.json");
    ASSERT_TRUE(env.run(orch.set_manifest_from_url(url)).has_value());

    endless->store(true);
    // The placeholder takes the URL of each request. fmt::runtime is needed because this format
    // string is not a compile-time constant.
    const std::string refused =
        "Network error: Failed to read response from '{}': The response "
        "body is larger than 10485760 bytes";
    auto refreshed = env.run(orch.refresh_manifest());
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().message(), fmt::format(fmt::runtime(refused), url));
    const std::string announced = env.base.http.url("/announced");
    auto loaded = env.run(orch.set_manifest_from_url(announced));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), fmt::format(fmt::runtime(refused), announced));

    // The stored and the running manifest must both be untouched, with the source still set so
    // that a later refresh can try again.
    auto kept = env.run(orch.get_manifest());
    ASSERT_TRUE(kept.has_value() && kept->has_value());
    EXPECT_EQ((*kept)->version, "1");
    EXPECT_EQ((*kept)->source, url);
    auto running = env.run(orch.reconciler()->get_manifest());
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->version, "1");
}

TEST(OrchestratorRefresh, BackoffDoublesUpToAnHour) {
    using std::chrono::seconds;
    struct Case {
        seconds interval;
        std::uint32_t failures;
        seconds want;
    };
    // The wait is the interval times 2 to the power of the failures, capped at 3600 s: 300 s gives
    // 600, 1200 and 2400, and then 4800 is cut to 3600. No failures means no wait at all. Four
    // billion failures must reach the cap without overflowing on the way, and an interval of 7200
    // s is cut as well, to less than the interval itself.
    const std::vector<Case> cases = {
        {seconds(300), 0, seconds(0)},     {seconds(300), 1, seconds(600)},
        {seconds(300), 2, seconds(1200)},  {seconds(300), 3, seconds(2400)},
        {seconds(300), 4, seconds(3600)},  {seconds(1), 11, seconds(2048)},
        {seconds(1), 12, seconds(3600)},   {seconds(1), 4'000'000'000u, seconds(3600)},
        {seconds(7200), 1, seconds(3600)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refresh_backoff(c.interval, c.failures), c.want)
            << c.interval.count() << "s, " << c.failures;
    }
}

}  // namespace
}  // namespace kelvane::orchestrator::test
