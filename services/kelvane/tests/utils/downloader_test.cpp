/*
 * Checks Downloader end to end against an HTTP server on the loopback interface: size and redirect
 * limits aside, what it returns, how it words its errors, and what it leaves on disk. Each test
 * registers canned replies on the server, then drives the asynchronous download calls to
 * completion through a blocking runtime held by the fixture. A second fixture adds a temporary
 * directory for downloads that go to a file. The error texts are compared literally, so rewording
 * a message in the downloader breaks these tests.
 */
#include "utils/downloader.hpp"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::utils {
namespace {

using namespace std::chrono_literals;
using test::LoopbackHttpServer;
using test::Reply;
namespace fs = std::filesystem;

class DownloaderTest : public ::testing::Test {
protected:
    // Zero is a marker for "use the defaults" and selects create(), so a real timeout of zero
    // can't be requested through this helper. Other values are passed on as whole milliseconds.
    Downloader downloader(std::chrono::milliseconds timeout = 0ms) {
        auto d = timeout == 0ms ? Downloader::create()
                                : Downloader::with_timeout(base::Duration::from_millis(
                                      static_cast<std::uint64_t>(timeout.count())));
        EXPECT_TRUE(d.has_value());
        return std::move(*d);
    }
    // Blocking until the download ends keeps the borrowed downloader and URL alive for the whole
    // operation, which is why callers may pass temporaries.
    Result<std::vector<std::uint8_t>> bytes(const Downloader& d, const std::string& url) {
        return runtime_.block_on(d.download_bytes(url));
    }
    Result<std::string> text(const Downloader& d, const std::string& url) {
        return runtime_.block_on(d.download_text(url));
    }
    // Expects the download to fail with a Network error and returns its message. An unexpected
    // success is recorded as a failure and gives an empty string, since there is no error to read
    // then; EXPECT is used because ASSERT can't return from a non-void function.
    std::string error_of(const Downloader& d, const std::string& url) {
        auto r = bytes(d, url);
        EXPECT_FALSE(r.has_value());
        if (r) return "";
        EXPECT_EQ(r.error().kind(), KelvaneError::Kind::Network);
        return r.error().message();
    }

    // Declared before the server, so it is destroyed after it.
    async::Runtime runtime_{2, 4};
    LoopbackHttpServer server_;
};

TEST_F(DownloaderTest, DefaultTimeoutIsFiveMinutes) {
    EXPECT_EQ(downloader().client().options().timeout, std::chrono::nanoseconds(300s));
    EXPECT_EQ(downloader().client().options().max_redirects, 10);
}

TEST_F(DownloaderTest, ReturnsTheBodyBytes) {
    // The explicit length keeps the leading NUL: 3 escaped bytes plus "zip" make 6. Built from the
    // bare literal, the string would end at that NUL and be empty.
    const std::string body("\0\x01\xFFzip", 6);
    server_.route("/a.zip", Reply::ok(body));
    auto r = bytes(downloader(), server_.url("/a.zip"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(std::string(r->begin(), r->end()), body);
}

TEST_F(DownloaderTest, ErrorStatusMessage) {
    // The body text "no such file" must not show up in the message, which consists of the status,
    // its reason phrase and the URL.
    server_.route("/missing", Reply::with_status(404, "no such file"));
    server_.route("/boom", Reply::with_status(503, ""));
    const auto d = downloader();
    EXPECT_EQ(error_of(d, server_.url("/missing")),
              fmt::format("Network error: HTTP 404 Not Found from '{}'", server_.url("/missing")));
    EXPECT_EQ(
        error_of(d, server_.url("/boom")),
        fmt::format("Network error: HTTP 503 Service Unavailable from '{}'", server_.url("/boom")));
}

TEST_F(DownloaderTest, RedirectLimit) {
    server_.route("/final", Reply::ok("done"));
    // The two chains sit on either side of the limit: 10 redirects still reach /final, while the
    // 11th is refused. The error quotes the URL first asked for, not the hop where following
    // stopped.
    server_.redirect_chain("/ten", 10, "/final");
    server_.redirect_chain("/eleven", 11, "/final");
    const auto d = downloader();
    auto ok = bytes(d, server_.url("/ten/1"));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(std::string(ok->begin(), ok->end()), "done");
    EXPECT_EQ(
        error_of(d, server_.url("/eleven/1")),
        fmt::format("Network error: Failed to download from '{}': Maximum (10) redirects followed",
                    server_.url("/eleven/1")));
}

TEST_F(DownloaderTest, TimeOutBeforeTheHeadAndWhileReadingTheBody) {
    server_.route("/silent", Reply::never_answer());
    server_.route("/stall", Reply::stall_after_head(std::string(4096, 's'), 100));
    // The stall's bound leaves the head time to arrive on a loaded machine.
    const auto d = downloader(150ms);
    const auto slow = downloader(1000ms);
    const auto silent = error_of(d, server_.url("/silent"));
    // Only the prefix is compared, because libcurl's text goes on with the elapsed time, which
    // varies from run to run. The prefix also tells the phases apart: "Failed to download" before
    // the head arrives, "Failed to read response" after it.
    EXPECT_TRUE(silent.starts_with(
        fmt::format("Network error: Failed to download from '{}': Operation timed out after ",
                    server_.url("/silent"))))
        << silent;
    const auto stalled = error_of(slow, server_.url("/stall"));
    EXPECT_TRUE(stalled.starts_with(
        fmt::format("Network error: Failed to read response from '{}': Operation timed out after ",
                    server_.url("/stall"))))
        << stalled;
}

TEST_F(DownloaderTest, OnlyHttpAndHttpsAreFetched) {
    // The scheme limit has to hold for redirect targets as well as for the URL passed in. In these
    // two cases the message names the target's scheme but quotes the original http URL.
    server_.route("/to-file", LoopbackHttpServer::redirect("file:///etc/hostname"));
    server_.route("/to-ftp", LoopbackHttpServer::redirect("ftp://127.0.0.1/a.tar.gz"));
    const auto d = downloader();
    struct Case {
        std::string url;
        std::string description;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1/a.tar.gz", "Protocol \"ftp\" not supported or disabled in libcurl"},
        {"file:///etc/hostname", "Protocol \"file\" not supported or disabled in libcurl"},
        {server_.url("/to-file"), "Protocol \"file\" not supported or disabled in libcurl"},
        {server_.url("/to-ftp"), "Protocol \"ftp\" not supported or disabled in libcurl"},
        {"app.tar.gz", "invalid URL: Bad scheme"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(error_of(d, c.url), fmt::format("Network error: Failed to download from '{}': {}",
                                                  c.url, c.description));
    }
}

TEST_F(DownloaderTest, TextIsDecodedByBomThenCharset) {
    struct Case {
        std::string_view name;
        Reply reply;
        std::string text;
    };
    // In windows-1252, byte EF is U+00EF and 80 is the euro sign. In the second case the BOM
    // outranks the latin1 label and is dropped, so C3 A9 becomes one character instead of two. C0
    // and AF are each invalid in UTF-8 and give one U+FFFD apiece; the literal is split there
    // because "b" is a hex digit and would join the escape. An unknown label falls back to UTF-8.
    const Case cases[] = {
        {"windows-1252 named",
         Reply::ok("na\xEFve \x80").header("Content-Type", "text/yaml; charset=windows-1252"),
         "na\u00EFve \u20AC"},
        {"BOM over label",
         Reply::ok("\xEF\xBB\xBFversion: \xC3\xA9")
             .header("Content-Type", "text/plain; charset=latin1"),
         "version: \u00E9"},
        {"invalid UTF-8 without charset",
         Reply::ok("a\xC0\xAF"
                   "b"),
         "a\uFFFD\uFFFD"
         "b"},
        {"unknown charset",
         Reply::ok("\xC3\xA9").header("Content-Type", "text/plain; charset=x-nope"), "\u00E9"},
    };
    const auto d = downloader();
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A path per case, /t0 to /t3, keeps one case's reply from standing in for another's.
        const auto path = fmt::format("/t{}", i++);
        server_.route(path, c.reply);
        auto r = text(d, server_.url(path));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(*r, c.text);
    }
}

TEST_F(DownloaderTest, AbandonedDownloadStopsPromptly) {
    server_.route("/drip", Reply::drip(std::string(100000, 'd'), 10ms));
    const auto d = downloader();
    // The 500 ms limit wraps the call from outside. The downloader's own timeout is still the 300
    // s default, so a disconnect seen within 20 s can't come from that.
    auto bounded =
        runtime_.block_on(async::with_timeout(d.download_bytes(server_.url("/drip")), 500ms));
    EXPECT_FALSE(bounded.has_value());
    // The transfer ends with the abandoned call, not when the 1000 s drip would be over; the bound
    // only guards against a hang.
    EXPECT_TRUE(server_.wait_for_disconnects(1, 20s));
}

// Adds an empty directory as the download target. As members of the derived class, these are
// destroyed before the base's server and runtime.
class DownloadToFileTest : public DownloaderTest {
protected:
    Result<void> to_file(const Downloader& d, const std::string& url, const fs::path& dest) {
        return runtime_.block_on(d.download_to_file(url, dest));
    }
    // Lists names directly inside the directory, in no guaranteed order, so comparing against more
    // than one expected name would need sorting first.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        return names;
    }
    test::TempDir temp_;
    // Refers into temp_, so it must stay declared after it.
    const fs::path& dir_ = temp_.path();
};

TEST_F(DownloadToFileTest, StreamsTheBodyIntoPlace) {
    std::string body;
    // The cast wraps modulo 256, and as 7 is odd the pattern runs through all 256 byte values
    // before repeating: i = 37 gives 259, stored as 3. NULs and line ends are thus included, which
    // would expose any text handling on the way to disk.
    for (int i = 0; i < 200000; ++i) body += static_cast<char>(i * 7);
    server_.route("/app.tar.gz", Reply::ok(body));
    const auto dest = dir_ / "app.tar.gz";
    auto r = to_file(downloader(), server_.url("/app.tar.gz"), dest);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(test::read_text(dest), body);
    // The final name must be the sole entry, so a leftover temporary file fails the test too.
    EXPECT_EQ(entries(), std::vector<std::string>{"app.tar.gz"});
}

TEST_F(DownloadToFileTest, FailuresLeaveNoFileBehind) {
    server_.route("/gone", Reply::with_status(404, "missing"));
    server_.route("/stall", Reply::stall_after_head(std::string(5000, 'x'), 1000));
    const auto dest = dir_ / "a.zip";
    const auto d = downloader(1000ms);

    auto gone = to_file(d, server_.url("/gone"), dest);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message(),
              fmt::format("Network error: HTTP 404 Not Found from '{}'", server_.url("/gone")));
    // Checked before the second download so that a leftover is pinned on the right failure. No
    // polling is needed in this test: cleanup has to be finished by the time the call returns its
    // error.
    EXPECT_TRUE(entries().empty());

    auto stalled = to_file(d, server_.url("/stall"), dest);
    ASSERT_FALSE(stalled.has_value());
    EXPECT_TRUE(
        stalled.error().message().starts_with("Network error: Failed to read response from"))
        << stalled.error().message();
    EXPECT_TRUE(entries().empty());
}

TEST_F(DownloadToFileTest, UnwritableDestinationIsAFileSystemError) {
    server_.route("/a.zip", Reply::ok("zip bytes"));
    // The parent directory is deliberately absent and must not be created by the downloader. The
    // server's reply is a success, so the error can come only from the local side, and error_of,
    // which insists on a Network error, doesn't fit here.
    const auto dest = dir_ / "no-such-dir" / "a.zip";
    auto r = to_file(downloader(), server_.url("/a.zip"), dest);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), KelvaneError::Kind::FileSystem);
    EXPECT_EQ(r.error().message(),
              fmt::format("File system error at '{}': Failed to write archive: "
                          "No such file or directory",
                          dest.string()));
}

TEST_F(DownloadToFileTest, AbandonedDownloadRemovesItsTemporaryFile) {
    server_.route("/drip", Reply::drip(std::string(100000, 'd'), 10ms));
    const auto dest = dir_ / "app.tar.gz";
    const auto d = downloader();
    auto bounded = runtime_.block_on(
        async::with_timeout(d.download_to_file(server_.url("/drip"), dest), 500ms));
    EXPECT_FALSE(bounded.has_value());
    // Waiting for the disconnect first shows that the transfer has ended, so the poll that follows
    // covers just the file's removal.
    ASSERT_TRUE(server_.wait_for_disconnects(1, 20s));
    // The job removes its file right after curl stops, on the blocking pool: nothing to wait on.
    EXPECT_TRUE(test::eventually([&] { return entries().empty(); }));
}

}  // namespace
}  // namespace kelvane::utils
