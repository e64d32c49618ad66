/*
 * Checks a static file server in its two modes, plain file serving and single-page serving with a
 * fallback to the root index, along with the optional runtime configuration at /config.json. The
 * fixture writes a small site into a temporary directory. A test then either calls the handler
 * from build_static_site directly or starts a real server with spawn_static_server and talks to it
 * over a socket. Started servers are kept in the fixture, which shuts down those still running at
 * the end. Files are looked up per request, so several tests change the site after the handler is
 * built.
 */
#include "reconciler/static_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <fstream>
#include <optional>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "support/decompress.hpp"
#include "support/eventually.hpp"
#include "support/handler_call.hpp"
#include "support/http_test_client.hpp"
#include "support/log_capture.hpp"
#include "support/server_end.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::reconciler {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using base::log::Level;
using boost::beast::http::verb;
using kelvane::test::HttpTestClient;
using kelvane::test::HttpTestResponse;
using test::LogLine;
using test::port_accepts_connections;

constexpr const char* kTarget = "kelvane::reconciler::static_server";
// The max-age is 365 days in seconds: 365 * 86400 = 31536000.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

// Replaces an existing file. The stream is a temporary, so the bytes are flushed and the file is
// closed before the function returns and a server can read it.
void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Letters that step by 7, with one extra step every 977 bytes, so a lost, repeated or swapped
// chunk is likely to change the content. It starts "aho"; at index 977 the sum is 6839 + 1, which
// gives 'c' where the plain cycle would give 'b'. The text is regular enough to compress well.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 977) % 26);
    return s;
}

// One request and its exact answer; the body is compared whole, so "" means an empty body.
struct Expect {
    std::string target;
    unsigned status;
    std::string body;
};

// Most cases go through the site's handler alone (routing, lookups, layers); the socket tests
// at the end cover what only a listening server does.
class StaticServerTest : public ::testing::Test {
protected:
    StaticServerTest() {
        site_ = dir_.path() / "site";
        write_file(site_ / "index.html", "<h1>root</h1>");
        write_file(site_ / "a.txt", "plain text file");
        write_file(site_ / "docs" / "index.html", "<h1>docs</h1>");
        write_file(site_ / "assets" / "app.js", "console.log('app');");
        // The content names its origin, so a test can tell this file from a runtime configuration
        // served at the same path.
        write_file(site_ / "config.json", "{\"from\":\"site\"}");
    }
    // Runs before the members are destroyed, so the runtime can still carry each server through
    // its shutdown.
    ~StaticServerTest() override {
        for (auto& s : servers_) stop(s);
    }

    StaticServerOptions options(std::string root_path = "/", bool spa = false) {
        StaticServerOptions o;
        o.service_name = "web";
        // Port 0 lets the system pick a free port, so tests do not compete for a fixed one.
        o.port = 0;
        o.directory = site_;
        o.root_path = std::move(root_path);
        o.spa_mode = spa;
        o.address = asio::ip::make_address("127.0.0.1");
        return o;
    }

    http::Handler site(const StaticServerOptions& o) {
        auto handler = build_static_site(o);
        EXPECT_TRUE(handler) << handler.error().message();
        return handler ? std::move(*handler) : http::Handler();
    }

    // Runs the handler without a connection. A failed call is recorded and gives a blank response,
    // so the caller's checks fail in turn instead of reading a missing value.
    HttpTestResponse ask(const http::Handler& site, std::string_view target,
                         const test::Headers& headers = {}, verb method = verb::get) {
        auto res = test::call_handler(runtime_, site, method, target, headers);
        EXPECT_TRUE(res) << target << ": " << res.error();
        return res ? std::move(*res) : HttpTestResponse{};
    }

    // Compares only status and body; tests that care about headers call ask() themselves.
    void check(const http::Handler& site, const std::vector<Expect>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.target);
            auto res = ask(site, c.target);
            EXPECT_EQ(res.status, c.status);
            EXPECT_EQ(res.body, c.body);
        }
    }

    // Starts a server and returns its port.
    std::uint16_t start(StaticServerOptions o) {
        auto server = spawn_static_server(runtime_.executor(), std::move(o));
        EXPECT_TRUE(server) << server.error().message();
        if (!server) return 0;
        servers_.push_back(std::move(*server));
        // The port really bound, taken from the server's endpoint, because the options ask for
        // port 0.
        return servers_.back().endpoint.port();
    }

    // The result of send is ignored because some tests have already brought the server to its end.
    // Such a task is finished and is not waited for again.
    void stop(StaticServer& s) {
        s.shutdown.send({});
        if (!s.task.is_finished()) {
            EXPECT_TRUE(ended(s));
        }
    }

    // Waits (up to 10 s) for the server task to end.
    bool ended(StaticServer& s) {
        return runtime_.block_on(s.task.join_for(std::chrono::seconds(10)));
    }

    // What a server on 127.0.0.1 with an ephemeral port logs from start to shutdown.
    std::vector<LogLine> lifetime_lines() const {
        // The log lines name the address as requested, so they show port 0 and not the one the
        // system chose.
        const std::string addr = "127.0.0.1:0";
        return {{Level::Debug, kTarget,
                 "Starting static server on " + addr + " serving from " + site_.string()},
                {Level::Info, kTarget, "Static server listening on http://" + addr},
                {Level::Debug, kTarget, "Static server on " + addr + " received shutdown signal"},
                {Level::Info, kTarget, "Static server on " + addr + " shut down"}};
    }

    // Members are destroyed in reverse order, so the runtime outlives the servers that run on it
    // and the directory they read from.
    async::Runtime runtime_{3, 4};
    kelvane::test::TempDir dir_;
    fs::path site_;
    std::vector<StaticServer> servers_;
};

TEST_F(StaticServerTest, MountAtRootServesEveryPath) {
    // Four spellings of the root that must all behave the same; MountPath.Forms checks the mapping
    // itself.
    for (const char* root : {"", ".", "./", "/"}) {
        SCOPED_TRACE(root);
        auto files = site(options(root));
        // The query plays no part in the lookup. A ".." is refused whether it is written plainly
        // or with an encoded slash, even when the path would lead back to a file inside the site,
        // as /docs/../a.txt does.
        check(files, {{"/", 200, "<h1>root</h1>"},
                      {"/a.txt", 200, "plain text file"},
                      {"/docs/", 200, "<h1>docs</h1>"},
                      {"/assets/app.js?v=3", 200, "console.log('app');"},
                      {"/missing.txt", 404, ""},
                      {"/..%2fetc/hostname", 404, ""},
                      {"/docs/../a.txt", 404, ""}});
        // A directory without its final slash is redirected so that relative links in its index
        // resolve inside it. The query has to survive the redirect.
        auto redirect = ask(files, "/docs?x=1");
        EXPECT_EQ(redirect.status, 307);
        EXPECT_EQ(redirect.header("Location"), "/docs/?x=1");
    }
}

TEST_F(StaticServerTest, MountUnderPrefixStripsIt) {
    auto app = site(options("app"));
    // The prefix matches whole path segments: /appx/a.txt begins with the same letters as /app but
    // lies outside the mount. /a.txt exists in the site and is still not reachable without the
    // prefix.
    check(app, {{"/app", 200, "<h1>root</h1>"},
                {"/app/", 200, "<h1>root</h1>"},
                {"/app/a.txt", 200, "plain text file"},
                {"/app/docs/", 200, "<h1>docs</h1>"},
                {"/a.txt", 404, ""},
                {"/appx/a.txt", 404, ""},
                {"/other", 404, ""}});
    // A path outside the mount gets the cache header too, so a 404 is not kept without asking
    // again.
    EXPECT_EQ(ask(app, "/other").header("Cache-Control"), "no-cache");
    // The prefix is stripped for the lookup but must be back in the Location, or the client would
    // be sent to /docs/ outside the mount.
    EXPECT_EQ(ask(app, "/app/docs").header("Location"), "/app/docs/");

    // With a final slash in the root path only paths below it are mounted, so the bare /app is a
    // 404, unlike in the case above.
    check(site(options("/app/")), {{"/app/", 200, "<h1>root</h1>"},
                                   {"/app/a.txt", 200, "plain text file"},
                                   {"/app", 404, ""}});
}

TEST_F(StaticServerTest, SinglePageModeFallsBackToRootIndex) {
    write_file(site_ / "logo.SVG", "<svg/>");
    write_file(site_ / "app.mjs", "export {}");
    write_file(site_ / "page.htm", "<p>htm</p>");
    write_file(site_ / "my file.txt", "spaced");
    write_file(site_ / "empty" / "keep", "");
    auto spa = site(options("/", true));
    struct Case {
        std::string target;
        std::string body;
        std::string type;
    };
    const std::string html = "text/html; charset=utf-8";
    // /docs answers with its index directly, without the redirect of file mode. /empty/ exists but
    // has no index and falls back to the root one. The target is not percent-decoded here, so
    // /my%20file.txt misses the file with the space. The type lookup is narrower than in file
    // mode: .SVG, .mjs and .htm all end as application/octet-stream.
    for (const auto& c : std::vector<Case>{
             {"/", "<h1>root</h1>", html},
             {"/assets/app.js", "console.log('app');", "application/javascript"},
             {"/a.txt?x=1", "plain text file", "text/plain"},
             {"/dashboard/users", "<h1>root</h1>", html},
             {"/docs", "<h1>docs</h1>", html},
             {"/docs/", "<h1>docs</h1>", html},
             {"/empty/", "<h1>root</h1>", html},
             {"/logo.SVG", "<svg/>", "application/octet-stream"},
             {"/app.mjs", "export {}", "application/octet-stream"},
             {"/page.htm", "<p>htm</p>", "application/octet-stream"},
             {"/my%20file.txt", "<h1>root</h1>", html},
             {"/config.json", "{\"from\":\"site\"}", "application/json"},
         }) {
        SCOPED_TRACE(c.target);
        auto res = ask(spa, c.target);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.header("Content-Type"), c.type);
    }
    // The fallback does not look at the method: these get 200 and the index, where file mode
    // answers 405 to the same methods.
    for (auto method : {verb::post, verb::delete_}) {
        auto res = ask(spa, "/dashboard", {}, method);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, "<h1>root</h1>");
    }
    // A path with ".." must not reach the fallback: it gets a 404 with a text body, not the index
    // with 200.
    for (const char* target : {"/../etc/hostname", "/a/../../x", "/.."}) {
        SCOPED_TRACE(target);
        auto res = ask(spa, target);
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(res.body, "Not found");
        EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST_F(StaticServerTest, SinglePageModeWithoutUsableRootIndex) {
    fs::remove(site_ / "index.html");
    fs::remove(site_ / "docs" / "index.html");
    // A site without a root index still builds; its absence only shows in the answers.
    auto spa = site(options("/", true));
    check(spa, {{"/", 404, "Not found"}, {"/docs/", 404, "Not found"}, {"/x", 404, "Not found"}});

    write_file(site_ / "index.html", "bad \xff\xfe utf-8");  // read at request time
    // Asked for by name, the file is sent byte for byte. As the fallback it has to be valid UTF-8,
    // and ff fe is not, so /x stays a 404.
    check(spa, {{"/index.html", 200, "bad \xff\xfe utf-8"}, {"/x", 404, "Not found"}});
    EXPECT_EQ(ask(spa, "/index.html").header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(StaticServerTest, RuntimeConfigOnlyWhenGiven) {
    const std::string json = "{\"API_URL\":\"http://127.0.0.1:9000\"}";
    auto with_config = [&](const char* root) {
        auto o = options(root);
        o.runtime_config_json = json;
        return site(o);
    };
    // The configuration sits at /config.json for both roots; the mount prefix does not move it.
    for (const char* root : {"/", "/app"}) {
        SCOPED_TRACE(root);
        auto configured = with_config(root);
        for (auto method : {verb::get, verb::head}) {
            auto res = ask(configured, "/config.json", {}, method);
            EXPECT_EQ(res.status, 200);
            EXPECT_EQ(res.body, json);  // a connection leaves it out of a HEAD answer
            EXPECT_EQ(res.header("Content-Type"), "application/json");
            EXPECT_EQ(res.header("Cache-Control"), "no-cache");
        }
        // The configuration route takes only GET and HEAD, and the refusal has an empty body.
        auto post = ask(configured, "/config.json", {}, verb::post);
        EXPECT_EQ(post.status, 405);
        EXPECT_EQ(post.body, "");
    }
    // Under a prefix both exist side by side: the site's own file at /app/config.json and the
    // given one at /config.json.
    check(with_config("/app"), {{"/app/config.json", 200, "{\"from\":\"site\"}"}});
    // Without a runtime configuration nothing is special about the path: it is an ordinary file
    // under "/", and lies outside the mount under "/app".
    check(site(options("/")), {{"/config.json", 200, "{\"from\":\"site\"}"}});
    check(site(options("/app")), {{"/config.json", 404, ""}});
    auto spa = site(options("/", true));
    fs::remove(site_ / "config.json");
    // With neither a configuration nor a file, single-page mode treats the path like any client
    // route, so the caller gets HTML with status 200.
    check(spa, {{"/config.json", 200, "<h1>root</h1>"}});
}

TEST_F(StaticServerTest, CacheControlMarksOnlyOrdinaryFilesImmutable) {
    auto files = site(options("/"));
    auto spa = site(options("/", true));
    struct Case {
        const http::Handler* site;
        std::string target;
        std::string cache;
    };
    // Index pages and failed lookups say "no-cache", so a client checks again and sees a new
    // version of the site. This holds however the index is reached: as "/", by its name, or as the
    // fallback for /deep/link.
    for (const auto& c : std::vector<Case>{{&files, "/a.txt", kImmutable},
                                           {&files, "/", "no-cache"},
                                           {&files, "/index.html", "no-cache"},
                                           {&files, "/docs/", "no-cache"},
                                           {&files, "/missing", "no-cache"},
                                           {&spa, "/assets/app.js", kImmutable},
                                           {&spa, "/", "no-cache"},
                                           {&spa, "/deep/link", "no-cache"},
                                           {&spa, "/../x", "no-cache"}}) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(ask(*c.site, c.target).header("Cache-Control"), c.cache);
    }
}

TEST_F(StaticServerTest, FileServerContentTypesAndMethods) {
    // The content is no real image: the type has to come from the file name alone.
    write_file(site_ / "logo.png", std::string(100, 'p'));
    write_file(site_ / "page.HTM", "<p/>");
    write_file(site_ / "blob.bin", "xx");
    auto files = site(options("/"));
    // File mode has its own type table: .js is text/javascript with a charset here and
    // application/javascript in single-page mode. The extension is matched without regard to case,
    // so page.HTM is HTML.
    for (const auto& [target, type] : std::vector<std::pair<std::string, std::string>>{
             {"/a.txt", "text/plain; charset=utf-8"},
             {"/assets/app.js", "text/javascript; charset=utf-8"},
             {"/logo.png", "image/png"},
             {"/page.HTM", "text/html; charset=utf-8"},
             {"/config.json", "application/json"},
             {"/blob.bin", "application/octet-stream"}}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(ask(files, target).header("Content-Type"), type);
    }
    // A refused method must name the allowed ones in Allow.
    for (auto method : {verb::post, verb::put, verb::delete_}) {
        auto res = ask(files, "/a.txt", {}, method);
        EXPECT_EQ(res.status, 405);
        EXPECT_EQ(res.header("Allow"), "GET, HEAD");
        EXPECT_EQ(res.body, "");
    }
}

TEST_F(StaticServerTest, HeadAnswersHeadersOnly) {
    const std::string big = pattern_bytes(300 * 1024 + 17);
    write_file(site_ / "big.bin", big);
    const std::string json = "{\"API_URL\":\"http://127.0.0.1:9000\"}";
    auto o = options("/");
    o.runtime_config_json = json;
    // Needs a real connection: it is the connection, not the handler, that leaves the body out of
    // a HEAD answer.
    HttpTestClient client(start(std::move(o)));
    // The lengths must be those a GET would announce: 15 is the size of "plain text file", and
    // big.bin has 300 * 1024 + 17 = 307217 bytes.
    for (const auto& [target, size] : std::vector<std::pair<std::string, std::size_t>>{
             {"/a.txt", 15}, {"/big.bin", big.size()}, {"/config.json", json.size()}}) {
        SCOPED_TRACE(target);
        auto head = client.request(verb::head, target);
        ASSERT_TRUE(head) << head.error();
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->header("Content-Length"), std::to_string(size));
        EXPECT_EQ(head->body, "");
    }
    // If body bytes had followed one of the HEAD answers, they would be read here as the start of
    // this response.
    auto get = client.get("/big.bin");  // same connection, after the HEAD
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(get->header("Content-Length"), std::to_string(big.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes; other
    // large bodies below are checked the same way.
    EXPECT_TRUE(get->body == big);
}

TEST_F(StaticServerTest, CompressionByAcceptEncoding) {
    const std::string text = pattern_bytes(5000);
    const std::string big = pattern_bytes(200 * 1024 + 5);
    write_file(site_ / "text.txt", text);
    write_file(site_ / "big.js", big);
    write_file(site_ / "tiny.txt", "short");
    // The same compressible text under an image name, so only the type can be the reason for
    // leaving it alone.
    write_file(site_ / "photo.png", text);
    write_file(site_ / "drawing.svg", text);
    auto files = site(options("/"));
    auto spa = site(options("/", true));
    // One request and its expected coding. `original` is what the body must decode to, and `site`
    // points at one of the two handlers above, which outlive the table.
    struct Case {
        const http::Handler* site;
        std::string target;
        std::string accept;
        std::string encoding;  // expected Content-Encoding, "" for none
        const std::string* original;
    };
    const std::string tiny = "short";
    // With equal weights br wins over gzip; in "br;q=0.5, gzip" the gzip weight defaults to 1 and
    // wins. A weight of 0 forbids gzip, and deflate and zstd are not offered, so those answers go
    // out plain. The 5 bytes of tiny.txt are too few to compress. PNG is skipped as an image,
    // while SVG is text and gets compressed.
    for (const auto& c : std::vector<Case>{
             {&files, "/text.txt", "gzip", "gzip", &text},
             {&files, "/text.txt", "gzip, br", "br", &text},
             {&files, "/text.txt", "br;q=0.5, gzip", "gzip", &text},
             {&files, "/text.txt", "deflate, zstd", "", &text},
             {&files, "/text.txt", "gzip;q=0", "", &text},
             {&files, "/text.txt", "", "", &text},
             {&files, "/big.js", "gzip", "gzip", &big},
             {&files, "/big.js", "br", "br", &big},
             {&files, "/tiny.txt", "gzip", "", &tiny},
             {&files, "/photo.png", "gzip, br", "", &text},
             {&files, "/drawing.svg", "gzip", "gzip", &text},
             {&spa, "/text.txt", "br", "br", &text},
         }) {
        SCOPED_TRACE(c.target + " / " + c.accept);
        test::Headers headers;
        // An empty `accept` stands for a request without the header, not one with an empty value.
        if (!c.accept.empty()) headers.emplace_back("Accept-Encoding", c.accept);
        auto res = ask(*c.site, c.target, headers);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.header("Content-Encoding"), c.encoding);
        // Expected on plain answers as well: a cache must know that another Accept-Encoding could
        // have brought a different body.
        EXPECT_EQ(res.header("Vary"), "accept-encoding");
        EXPECT_TRUE(res.has_header("Cache-Control"));
        // Holds the body as received unless a coding was expected, so plain and compressed cases
        // share the comparison below.
        std::optional<std::string> decoded = res.body;
        if (c.encoding == "gzip") decoded = test::gunzip(res.body);
        if (c.encoding == "br") decoded = test::unbrotli(res.body);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(*decoded == *c.original);
        if (!c.encoding.empty()) {
            EXPECT_LT(res.body.size(), c.original->size());
        }
    }
}

TEST_F(StaticServerTest, CompressedStreamGoesOutChunked) {
    const std::string big = pattern_bytes(200 * 1024 + 5);  // more than one file chunk
    write_file(site_ / "big.js", big);
    // One client for both codings, so the second request also shows that the first chunked answer
    // was read to its exact end.
    HttpTestClient client(start(options("/")));
    for (const char* coding : {"gzip", "br"}) {
        SCOPED_TRACE(coding);
        auto res = client.get("/big.js", {{"Accept-Encoding", coding}});
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->header("Content-Encoding"), coding);
        // The compressed size is not known when the headers go out, so chunks take the place of a
        // Content-Length.
        EXPECT_EQ(res->header("Transfer-Encoding"), "chunked");
        EXPECT_FALSE(res->has_header("Content-Length"));
        auto decoded = std::string_view(coding) == "gzip" ? test::gunzip(res->body)
                                                          : test::unbrotli(res->body);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(*decoded == big);
        EXPECT_TRUE(client.connected());  // the chunked answer kept the connection
    }
}

TEST_F(StaticServerTest, SymlinksOutsideTheRootAreRefused) {
    // The targets lie in the temporary directory but beside the site, so they exist and are
    // readable. A 404 then comes from the check on the root and not from a missing file.
    write_file(dir_.path() / "secret.txt", "secret");
    write_file(dir_.path() / "outside" / "index.html", "outside index");
    fs::create_symlink(dir_.path() / "secret.txt", site_ / "leak.txt");
    fs::create_directory_symlink(dir_.path() / "outside", site_ / "out");
    fs::create_symlink(site_ / "a.txt", site_ / "alias.txt");  // inside: fine
    // The link is refused whether it is the file itself or a directory on the way to it. What
    // counts is where the path ends up, so alias.txt, a link to a file inside, is served.
    check(site(options("/")), {{"/leak.txt", 404, ""},
                               {"/out/", 404, ""},
                               {"/out/index.html", 404, ""},
                               {"/alias.txt", 200, "plain text file"}});
    auto spa = site(options("/", true));
    // An escaping link does not fall back to the root index either, although other unknown paths
    // do in this mode.
    check(spa, {{"/leak.txt", 404, "Not found"},
                {"/out/index.html", 404, "Not found"},
                {"/alias.txt", 200, "plain text file"}});

    // A root index that escapes is refused too.
    fs::remove(site_ / "index.html");
    fs::create_symlink(dir_.path() / "outside" / "index.html", site_ / "index.html");
    // Uses the handler built before the index was swapped for a link, so the check has to happen
    // on each request.
    check(spa, {{"/deep/link", 404, "Not found"}});
}

TEST_F(StaticServerTest, ShutdownFreesPortWhileDownloadCompletes) {
    // 16 MiB, far more than the small receive buffer set below takes in, so the server cannot
    // finish sending before the shutdown.
    const std::string big = pattern_bytes(16 * 1024 * 1024);
    write_file(site_ / "big.bin", big);
    // Starts capturing before the server does, or its first line would be missed.
    test::LogCapture logs;
    auto port = start(options("/"));
    HttpTestClient idle(port);
    ASSERT_TRUE(idle.get("/a.txt"));  // an idle keep-alive connection
    HttpTestClient slow(port);
    // Together with leaving the body unread, this makes the server's sends stall and keeps the
    // download open for as long as the test needs.
    slow.set_receive_buffer(16 * 1024);
    ASSERT_TRUE(slow.send(verb::get, "/big.bin"));
    auto head = slow.read_head();
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->header("Content-Length"), std::to_string(big.size()));

    ASSERT_TRUE(servers_.back().shutdown.send({}));
    // The listener closes at once, while the download is still in flight.
    EXPECT_TRUE(test::eventually([&] { return !port_accepts_connections(port); }));
    asio::io_context probe;
    asio::ip::tcp::acceptor rebind(probe);
    rebind.open(asio::ip::tcp::v4());
    // Connections of the old server still use the port, and without this option they alone could
    // make the bind fail. On Linux a socket that still listens makes it fail even with the option,
    // which is what the test wants to find out.
    rebind.set_option(asio::socket_base::reuse_address(true));
    boost::system::error_code ec;
    rebind.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
    rebind.close();
    // Shows that the download really was in flight during the checks above: the task may not end
    // before it is done.
    EXPECT_FALSE(servers_.back().task.is_finished());

    auto body = slow.read_body();
    ASSERT_TRUE(body) << body.error();
    EXPECT_TRUE(*body == big);
    // The idle client is still connected at this point, so an idle keep-alive connection must not
    // hold up the shutdown.
    ASSERT_TRUE(ended(servers_.back()));
    // The exact list, so an extra warning or error under this target would fail the test as well.
    EXPECT_EQ(logs.lines(kTarget), lifetime_lines());
}

TEST_F(StaticServerTest, AClientLeavingMidDownloadLeavesTheServerServing) {
    write_file(site_ / "big.bin", pattern_bytes(16 * 1024 * 1024));  // sent from the page cache
    auto port = start(options("/"));
    // Repeated, so that one broken connection is seen to leave the server able to take the next.
    for (int i = 0; i < 3; ++i) {
        HttpTestClient leaving(port);
        leaving.set_receive_buffer(16 * 1024);
        ASSERT_TRUE(leaving.send(verb::get, "/big.bin"));
        ASSERT_TRUE(leaving.read_head());
        // The server's side of the connection is found by the client's port, which has to be read
        // before the client closes.
        auto end = test::ServerEnd::find(leaving.local_port().value());
        ASSERT_TRUE(end);
        leaving.close();  // with most of the body unread: the server's next send fails
        ASSERT_TRUE(test::eventually([&] { return !end->open(); }));  // and it lets go
    }
    // A new connection on the same port: the listener must have survived the failed sends.
    HttpTestClient next(port);
    auto res = next.get("/a.txt");
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->body, "plain text file");
}

TEST_F(StaticServerTest, DroppingTheSenderShutsDown) {
    test::LogCapture logs;
    auto port = start(options("/"));
    HttpTestClient idle(port);
    ASSERT_TRUE(idle.get("/a.txt"));
    { auto dropped = std::move(servers_.back().shutdown); }
    // The sender was destroyed without sending anything, and the server must take that as a
    // request to stop. An owner that just goes away therefore does not leave a server behind.
    ASSERT_TRUE(ended(servers_.back()));
    EXPECT_FALSE(port_accepts_connections(port));
    // The same four lines as after an explicit signal, including the one that says a signal was
    // received.
    EXPECT_EQ(logs.lines(kTarget), lifetime_lines());
}

TEST_F(StaticServerTest, BindFailureIsReturned) {
    asio::io_context other;
    // Binds and listens on a free port and holds it until the end of the test, so the server's own
    // bind has to fail.
    asio::ip::tcp::acceptor taken(other, {asio::ip::make_address("127.0.0.1"), 0});
    auto o = options("/");
    o.port = taken.local_endpoint().port();
    test::LogCapture logs;
    // The failure comes back from the call itself and not later through the task, so a caller
    // knows at once whether the port was taken.
    auto server = spawn_static_server(runtime_.executor(), o);
    ASSERT_FALSE(server);
    const std::string addr = "127.0.0.1:" + std::to_string(o.port);
    EXPECT_EQ(server.error().message(), "Network error: Failed to bind static server to " + addr +
                                            ": Address already in use");
    // Only the starting line: a server that never listened must not log that it did, nor that it
    // shut down. The port is the real one here because it was asked for by number.
    EXPECT_EQ(logs.lines(kTarget), (std::vector<LogLine>{{Level::Debug, kTarget,
                                                          "Starting static server on " + addr +
                                                              " serving from " + site_.string()}}));
}

TEST_F(StaticServerTest, RefusesWhatCannotBeServed) {
    auto missing = options("/");
    // A missing directory is refused at the start instead of giving a server that answers 404 to
    // everything.
    missing.directory = dir_.path() / "nope";
    auto r = spawn_static_server(runtime_.executor(), missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "File system error at '" + missing.directory.string() +
                                       "': Static serve directory does not exist");

    // Both the mount and the configuration would claim /config.json, so the combination is refused
    // instead of letting one hide the other.
    auto collide = options("/config.json");
    collide.runtime_config_json = "{\"a\":\"b\"}";
    r = spawn_static_server(runtime_.executor(), collide);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Configuration error: Static root path '/config.json' collides with the runtime "
              "configuration at /config.json");
}

TEST(MountPath, Forms) {
    // Only "", "." and "./" collapse to the root. Other values just gain a leading slash when they
    // lack one: "./app" keeps its dot and becomes "/./app", and a final slash stays, because it
    // decides whether the bare /app is served.
    for (const auto& [in, out] :
         std::vector<std::pair<std::string, std::string>>{{"", "/"},
                                                          {".", "/"},
                                                          {"./", "/"},
                                                          {"/", "/"},
                                                          {"app", "/app"},
                                                          {"./app", "/./app"},
                                                          {"/app/", "/app/"},
                                                          {"app/", "/app/"}}) {
        EXPECT_EQ(mount_path(in), out) << in;
    }
}

}  // namespace
}  // namespace kelvane::reconciler
