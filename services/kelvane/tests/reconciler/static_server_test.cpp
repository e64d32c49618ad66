#include "reconciler/static_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/async/runtime.hpp"
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "support/decompress.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::reconciler {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using boost::beast::http::verb;
using base::log::Level;
using testing::HttpTestClient;

constexpr const char* kTarget = "kelvane::reconciler::static_server";
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 977) % 26);
    return s;
}

class StaticServerTest : public ::testing::Test {
protected:
    StaticServerTest() {
        site_ = dir_.path() / "site";
        write_file(site_ / "index.html", "<h1>root</h1>");
        write_file(site_ / "a.txt", "plain text file");
        write_file(site_ / "docs" / "index.html", "<h1>docs</h1>");
        write_file(site_ / "assets" / "app.js", "console.log('app');");
        write_file(site_ / "config.json", "{\"from\":\"site\"}");
    }
    ~StaticServerTest() override {
        for (auto& s : servers_) stop(s);
    }

    StaticServerOptions options(std::string root_path = "/", bool spa = false) {
        StaticServerOptions o;
        o.service_name = "web";
        o.port = 0;
        o.directory = site_;
        o.root_path = std::move(root_path);
        o.spa_mode = spa;
        o.address = asio::ip::make_address("127.0.0.1");
        return o;
    }

    // Starts a server and returns its port.
    std::uint16_t start(StaticServerOptions o) {
        auto server = spawn_static_server(runtime_.executor(), std::move(o));
        EXPECT_TRUE(server) << server.error().message();
        if (!server) return 0;
        servers_.push_back(std::move(*server));
        return servers_.back().endpoint.port();
    }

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

    async::Runtime runtime_{3, 4};
    testing::TempDir dir_;
    fs::path site_;
    std::vector<StaticServer> servers_;
};

struct Expect {
    std::string target;
    unsigned status;
    std::string body;
};

void check(HttpTestClient& client, const std::vector<Expect>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = client.get(c.target);
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.body);
    }
}

TEST_F(StaticServerTest, MountAtRootServesEveryPath) {
    for (const char* root : {"", ".", "./", "/"}) {
        SCOPED_TRACE(root);
        HttpTestClient client(start(options(root)));
        check(client, {{"/", 200, "<h1>root</h1>"},
                       {"/a.txt", 200, "plain text file"},
                       {"/docs/", 200, "<h1>docs</h1>"},
                       {"/assets/app.js?v=3", 200, "console.log('app');"},
                       {"/missing.txt", 404, ""},
                       {"/..%2fetc/hostname", 404, ""},
                       {"/docs/../a.txt", 404, ""}});
        auto redirect = client.get("/docs?x=1");
        ASSERT_TRUE(redirect);
        EXPECT_EQ(redirect->status, 307);
        EXPECT_EQ(redirect->header("Location"), "/docs/?x=1");
    }
}

TEST_F(StaticServerTest, MountUnderPrefixStripsIt) {
    HttpTestClient app(start(options("app")));
    check(app, {{"/app", 200, "<h1>root</h1>"},
                {"/app/", 200, "<h1>root</h1>"},
                {"/app/a.txt", 200, "plain text file"},
                {"/app/docs/", 200, "<h1>docs</h1>"},
                {"/a.txt", 404, ""},
                {"/appx/a.txt", 404, ""},
                {"/other", 404, ""}});
    auto other = app.get("/other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->header("Cache-Control"), "no-cache");
    auto moved = app.get("/app/docs");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->header("Location"), "/app/docs/");

    HttpTestClient slash(start(options("/app/")));
    check(slash, {{"/app/", 200, "<h1>root</h1>"},
                  {"/app/a.txt", 200, "plain text file"},
                  {"/app", 404, ""}});
}

TEST_F(StaticServerTest, SinglePageModeFallsBackToRootIndex) {
    write_file(site_ / "logo.SVG", "<svg/>");
    write_file(site_ / "app.mjs", "export {}");
    write_file(site_ / "page.htm", "<p>htm</p>");
    write_file(site_ / "my file.txt", "spaced");
    write_file(site_ / "empty" / "keep", "");
    HttpTestClient client(start(options("/", true)));
    struct Case {
        std::string target;
        std::string body;
        std::string type;
    };
    const std::string html = "text/html; charset=utf-8";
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
        auto res = client.get(c.target);
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, c.body);
        EXPECT_EQ(res->header("Content-Type"), c.type);
    }
    for (auto method : {verb::post, verb::delete_}) {
        auto res = client.request(method, "/dashboard");
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, "<h1>root</h1>");
    }
    for (const char* target : {"/../etc/hostname", "/a/../../x", "/.."}) {
        SCOPED_TRACE(target);
        auto res = client.get(target);
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, 404);
        EXPECT_EQ(res->body, "Not found");
        EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST_F(StaticServerTest, SinglePageModeWithoutUsableRootIndex) {
    fs::remove(site_ / "index.html");
    fs::remove(site_ / "docs" / "index.html");
    HttpTestClient client(start(options("/", true)));
    check(client, {{"/", 404, "Not found"}, {"/docs/", 404, "Not found"}, {"/x", 404, "Not found"}});

    write_file(site_ / "index.html", "bad \xff\xfe utf-8");  // read at request time
    check(client, {{"/index.html", 200, "bad \xff\xfe utf-8"}, {"/x", 404, "Not found"}});
    auto direct = client.get("/index.html");
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(StaticServerTest, RuntimeConfigOnlyWhenGiven) {
    const std::string json = "{\"API_URL\":\"http://127.0.0.1:9000\"}";
    for (const char* root : {"/", "/app"}) {
        SCOPED_TRACE(root);
        auto o = options(root);
        o.runtime_config_json = json;
        HttpTestClient client(start(std::move(o)));
        auto res = client.get("/config.json");
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, json);
        EXPECT_EQ(res->header("Content-Type"), "application/json");
        EXPECT_EQ(res->header("Cache-Control"), "no-cache");
        auto head = client.request(verb::head, "/config.json");
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->header("Content-Length"), std::to_string(json.size()));
        EXPECT_EQ(head->body, "");
        auto post = client.request(verb::post, "/config.json");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, 405);
        EXPECT_EQ(post->body, "");
    }
    HttpTestClient nested(servers_.back().endpoint.port());
    check(nested, {{"/app/config.json", 200, "{\"from\":\"site\"}"}});

    HttpTestClient plain_root(start(options("/")));
    check(plain_root, {{"/config.json", 200, "{\"from\":\"site\"}"}});
    HttpTestClient plain_app(start(options("/app")));
    check(plain_app, {{"/config.json", 404, ""}});
    HttpTestClient spa_root(start(options("/", true)));
    fs::remove(site_ / "config.json");
    check(spa_root, {{"/config.json", 200, "<h1>root</h1>"}});
}

TEST_F(StaticServerTest, CacheControlMarksOnlyOrdinaryFilesImmutable) {
    HttpTestClient files(start(options("/")));
    HttpTestClient spa(start(options("/", true)));
    struct Case {
        HttpTestClient* client;
        std::string target;
        std::string cache;
    };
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
        auto res = c.client->get(c.target);
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->header("Cache-Control"), c.cache);
    }
}

TEST_F(StaticServerTest, FileServerContentTypesAndMethods) {
    write_file(site_ / "logo.png", std::string(100, 'p'));
    write_file(site_ / "page.HTM", "<p/>");
    write_file(site_ / "blob.bin", "xx");
    HttpTestClient client(start(options("/")));
    for (const auto& [target, type] : std::vector<std::pair<std::string, std::string>>{
             {"/a.txt", "text/plain; charset=utf-8"},
             {"/assets/app.js", "text/javascript; charset=utf-8"},
             {"/logo.png", "image/png"},
             {"/page.HTM", "text/html; charset=utf-8"},
             {"/config.json", "application/json"},
             {"/blob.bin", "application/octet-stream"}}) {
        SCOPED_TRACE(target);
        auto res = client.get(target);
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->header("Content-Type"), type);
    }
    for (auto method : {verb::post, verb::put, verb::delete_}) {
        auto res = client.request(method, "/a.txt");
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, 405);
        EXPECT_EQ(res->header("Allow"), "GET, HEAD");
        EXPECT_EQ(res->body, "");
    }
}

TEST_F(StaticServerTest, HeadAnswersHeadersOnly) {
    const std::string big = pattern_bytes(300 * 1024 + 17);
    write_file(site_ / "big.bin", big);
    HttpTestClient client(start(options("/")));
    for (const auto& [target, size] : std::vector<std::pair<std::string, std::size_t>>{
             {"/a.txt", 15}, {"/big.bin", big.size()}}) {
        SCOPED_TRACE(target);
        auto head = client.request(verb::head, target);
        ASSERT_TRUE(head) << head.error();
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->header("Content-Length"), std::to_string(size));
        EXPECT_EQ(head->body, "");
    }
    auto get = client.get("/big.bin");  // same connection, after the HEAD
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(get->header("Content-Length"), std::to_string(big.size()));
    EXPECT_TRUE(get->body == big);
}

TEST_F(StaticServerTest, CompressionByAcceptEncoding) {
    const std::string text = pattern_bytes(5000);
    const std::string big = pattern_bytes(200 * 1024 + 5);
    write_file(site_ / "text.txt", text);
    write_file(site_ / "big.js", big);
    write_file(site_ / "tiny.txt", "short");
    write_file(site_ / "photo.png", text);
    write_file(site_ / "drawing.svg", text);
    HttpTestClient files(start(options("/")));
    HttpTestClient spa(start(options("/", true)));
    struct Case {
        HttpTestClient* client;
        std::string target;
        std::string accept;
        std::string encoding;  // expected Content-Encoding, "" for none
        const std::string* original;
    };
    const std::string tiny = "short";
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
        testing::Headers headers;
        if (!c.accept.empty()) headers.emplace_back("Accept-Encoding", c.accept);
        auto res = c.client->get(c.target, headers);
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->header("Content-Encoding"), c.encoding);
        EXPECT_EQ(res->header("Vary"), "accept-encoding");
        EXPECT_TRUE(res->has_header("Cache-Control"));
        std::optional<std::string> decoded = res->body;
        if (c.encoding == "gzip") decoded = testing::gunzip(res->body);
        if (c.encoding == "br") decoded = testing::unbrotli(res->body);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(*decoded == *c.original);
        if (!c.encoding.empty()) {
            EXPECT_LT(res->body.size(), c.original->size());
        }
    }
}

TEST_F(StaticServerTest, SymlinksOutsideTheRootAreRefused) {
    write_file(dir_.path() / "secret.txt", "secret");
    write_file(dir_.path() / "outside" / "index.html", "outside index");
    fs::create_symlink(dir_.path() / "secret.txt", site_ / "leak.txt");
    fs::create_directory_symlink(dir_.path() / "outside", site_ / "out");
    fs::create_symlink(site_ / "a.txt", site_ / "alias.txt");  // inside: fine
    HttpTestClient files(start(options("/")));
    check(files, {{"/leak.txt", 404, ""},
                  {"/out/", 404, ""},
                  {"/out/index.html", 404, ""},
                  {"/alias.txt", 200, "plain text file"}});
    HttpTestClient spa(start(options("/", true)));
    check(spa, {{"/leak.txt", 404, "Not found"},
                {"/out/index.html", 404, "Not found"},
                {"/alias.txt", 200, "plain text file"}});

    // A root index that escapes is refused too.
    fs::remove(site_ / "index.html");
    fs::create_symlink(dir_.path() / "outside" / "index.html", site_ / "index.html");
    check(spa, {{"/deep/link", 404, "Not found"}});
}

TEST_F(StaticServerTest, ShutdownFreesPortWhileDownloadCompletes) {
    const std::string big = pattern_bytes(16 * 1024 * 1024);
    write_file(site_ / "big.bin", big);
    base::log::ScopedCapture logs;
    auto port = start(options("/"));
    HttpTestClient idle(port);
    ASSERT_TRUE(idle.get("/a.txt"));  // an idle keep-alive connection
    HttpTestClient slow(port);
    slow.set_receive_buffer(16 * 1024);
    ASSERT_TRUE(slow.send(verb::get, "/big.bin"));
    auto head = slow.read_head();
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->header("Content-Length"), std::to_string(big.size()));

    ASSERT_TRUE(servers_.back().shutdown.send({}));
    // The listener closes at once, while the download is still in flight.
    for (int i = 0; i < 500 && testing::port_accepts_connections(port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(testing::port_accepts_connections(port));
    asio::io_context probe;
    asio::ip::tcp::acceptor rebind(probe);
    rebind.open(asio::ip::tcp::v4());
    rebind.set_option(asio::socket_base::reuse_address(true));
    boost::system::error_code ec;
    rebind.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
    rebind.close();
    EXPECT_FALSE(servers_.back().task.is_finished());

    auto body = slow.read_body();
    ASSERT_TRUE(body) << body.error();
    EXPECT_TRUE(*body == big);
    ASSERT_TRUE(ended(servers_.back()));

    const std::string addr = "127.0.0.1:0";
    auto info = logs->messages(Level::Info, kTarget);
    auto debug = logs->messages(Level::Debug, kTarget);
    EXPECT_EQ(info, (std::vector<std::string>{"Static server listening on http://" + addr,
                                              "Static server on " + addr + " shut down"}));
    EXPECT_EQ(debug.back(), "Static server on " + addr + " received shutdown signal");
    EXPECT_TRUE(logs->messages(Level::Warn, kTarget).empty());
}

TEST_F(StaticServerTest, AClientLeavingMidDownloadLeavesTheServerServing) {
    write_file(site_ / "big.bin", pattern_bytes(16 * 1024 * 1024));  // sent from the page cache
    auto port = start(options("/"));
    for (int i = 0; i < 3; ++i) {
        HttpTestClient leaving(port);
        leaving.set_receive_buffer(16 * 1024);
        ASSERT_TRUE(leaving.send(verb::get, "/big.bin"));
        ASSERT_TRUE(leaving.read_head());
        leaving.close();  // with most of the body unread: the server's next send fails
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    HttpTestClient next(port);
    auto res = next.get("/a.txt");
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->body, "plain text file");
}

TEST_F(StaticServerTest, DroppingTheSenderShutsDown) {
    base::log::ScopedCapture logs;
    auto port = start(options("/"));
    HttpTestClient idle(port);
    ASSERT_TRUE(idle.get("/a.txt"));
    { auto dropped = std::move(servers_.back().shutdown); }
    ASSERT_TRUE(ended(servers_.back()));
    EXPECT_FALSE(testing::port_accepts_connections(port));
    EXPECT_TRUE(logs->contains(Level::Debug, kTarget,
                               "Static server on 127.0.0.1:0 received shutdown signal"));
    EXPECT_TRUE(logs->contains(Level::Info, kTarget, "Static server on 127.0.0.1:0 shut down"));
}

TEST_F(StaticServerTest, BindFailureIsReturned) {
    asio::io_context other;
    asio::ip::tcp::acceptor taken(other, {asio::ip::make_address("127.0.0.1"), 0});
    auto o = options("/");
    o.port = taken.local_endpoint().port();
    base::log::ScopedCapture logs;
    auto server = spawn_static_server(runtime_.executor(), o);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(),
              "Network error: Failed to bind static server to 127.0.0.1:" +
                  std::to_string(o.port) + ": Address already in use");
    EXPECT_TRUE(logs->messages(Level::Info, kTarget).empty());
}

TEST_F(StaticServerTest, RefusesWhatCannotBeServed) {
    auto missing = options("/");
    missing.directory = dir_.path() / "nope";
    auto r = spawn_static_server(runtime_.executor(), missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "File system error at '" + missing.directory.string() +
                                       "': Static serve directory does not exist");

    auto collide = options("/config.json");
    collide.runtime_config_json = "{\"a\":\"b\"}";
    r = spawn_static_server(runtime_.executor(), collide);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Configuration error: Static root path '/config.json' collides with the runtime "
              "configuration at /config.json");
}

TEST(MountPath, Forms) {
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"", "/"}, {".", "/"}, {"./", "/"}, {"/", "/"}, {"app", "/app"},
             {"./app", "/./app"}, {"/app/", "/app/"}, {"app/", "/app/"}}) {
        EXPECT_EQ(mount_path(in), out) << in;
    }
}

}  // namespace
}  // namespace kelvane::reconciler
