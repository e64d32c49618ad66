/*
 * Sends HTTP/1 requests to a running API server and checks what is decided around the route
 * handlers: host and origin rules, the API key, CORS fields, body and time limits, request logging
 * and shutdown. A small router with known answers replaces the real one, so a status it does not
 * give comes from the layers. It shares a Gate with the fixture, which holds /slow open until a
 * test or the fixture's destructor releases it. Two tests need no server and check the
 * configuration defaults and the splitting of the origin list.
 */
#include "api/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/middleware.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/log.hpp"
#include "server_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"
#include "support/log_capture.hpp"

namespace kelvane::api {
namespace {

using namespace std::chrono_literals;
using boost::beast::http::verb;
using test::Headers;
using test::HttpTestClient;
using test::LogLine;
using Level = base::log::Level;

// The stand-in for the route table: /livez answers as the probe does, /echo the body's length,
// /slow waits until the gate opens (or for ever), /boom fails; nothing else has a route.
struct Gate {
    // A promise can be fulfilled once, so a test may send /slow just once per gate; a second
    // request would throw inside the handler.
    std::promise<void> entered;
    // Initialised from entered and therefore declared after it.
    std::shared_future<void> entered_seen = entered.get_future().share();
    // Cancelling this token is what opens the gate.
    async::CancellationToken open = async::CancellationToken::make();
};

http::Handler stand_in_router(std::shared_ptr<Gate> gate) {
    // The coroutine reads gate through the closure, not from its own frame, so the handler has to
    // outlive the requests it is answering.
    return [gate](http::Request req) -> http::asio::awaitable<http::Response> {
        if (req.path == "/livez") {
            co_return http::Response::text(http::Status::ok, "ok\n", "text/plain; charset=utf-8");
        }
        if (req.path == "/echo") {
            // Answering with the length lets a test confirm that a body at the limit arrived
            // without sending it all back.
            co_return http::Response::text(http::Status::ok,
                                           std::to_string(req.message.body().size()), "text/plain");
        }
        if (req.path == "/slow") {
            // Signalled before the wait, so a test that sees it knows that the request is inside
            // the handler and not still on its way.
            gate->entered.set_value();
            co_await gate->open.cancelled();
            co_return http::Response::text(http::Status::ok, "slow done", "text/plain");
        }
        // A 5xx from the handler itself, for the test that expects failed answers to be logged as
        // errors.
        if (req.path == "/boom") co_return http::Response::empty(http::Status::bad_gateway);
        co_return http::Response::empty(http::Status::not_found);
    };
}

class ApiServerTest : public ApiServerFixture {
protected:
    std::uint16_t start(ApiServerConfig config) {
        return ApiServerFixture::start(std::move(config), stand_in_router(gate_));
    }
    // Runs before the base destructor, which stops the servers and gives each unfinished one up to
    // ten seconds. A /slow request still waiting at the gate could otherwise use up that time.
    ~ApiServerTest() override { gate_->open.cancel(); }

    // The router has its own reference, so the gate outlives this member, which is destroyed
    // before the base class stops the servers.
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Distinct from an empty value, which would mean that the field is there with nothing in it.
constexpr std::string_view kAbsent = "<absent>";

struct MiddlewareCase {
    std::string name;
    bool keyed;  // the server with an API key and two origins of its own
    verb method;
    std::string target;
    Headers headers;
    unsigned status;
    std::string body;
    std::map<std::string, std::string_view> expect_headers;  // kAbsent: must not be there
};

TEST_F(ApiServerTest, LayersAnswerExactly) {
    const std::uint16_t plain = start({});
    ApiServerConfig keyed_config;
    keyed_config.api_key = "s3cret";
    // Splits into four pieces. The first two are kept with the blanks and the tab around them
    // removed, the star is dropped, and so is the last one for its control character.
    keyed_config.cors_origins = "  http://a.test , http://b.test\t,*, bad\x01origin";
    const std::uint16_t keyed = start(keyed_config);

    const std::string ui_origin(kUiOrigin);
    const std::string_view vary =
        "origin, access-control-request-method, access-control-request-headers";
    // These fields belong to preflight answers alone, so an ordinary answer must not carry them.
    const std::map<std::string, std::string_view> no_preflight_fields = {
        {"access-control-allow-methods", kAbsent},
        {"access-control-allow-headers", kAbsent},
        {"access-control-max-age", kAbsent}};
    const std::map<std::string, std::string_view> preflight_fields = {
        {"access-control-allow-methods", "GET,POST,DELETE"},
        {"access-control-allow-headers", "content-type,authorization"},
        {"access-control-max-age", "3600"},
        {"vary", vary}};
    // Both maps are copies, so the shared lists stay unchanged for the next row. merge keeps the
    // entry of fields if a name is in both.
    auto with = [](std::map<std::string, std::string_view> fields,
                   std::map<std::string, std::string_view> more) {
        fields.merge(more);
        return fields;
    };

    // A foreign origin, or the opaque "null", may still GET, though without the field that lets a
    // page read the answer; its POST and DELETE are refused with 403. A POST without Origin
    // passes. The key must match in full and in case, while its header name may be in any case. A
    // preflight is answered before the key is asked for, since browsers send it without custom
    // headers.
    const std::vector<MiddlewareCase> cases = {
        {"plain GET",
         false,
         verb::get,
         "/livez",
         {},
         200,
         "ok\n",
         with(no_preflight_fields, {{"access-control-allow-origin", kAbsent}, {"vary", vary}})},
        {"the UI's origin is let read",
         false,
         verb::get,
         "/livez",
         {{"Origin", ui_origin}},
         200,
         "ok\n",
         {{"access-control-allow-origin", kUiOrigin}}},
        {"another origin is not",
         false,
         verb::get,
         "/livez",
         {{"Origin", "http://evil.test"}},
         200,
         "ok\n",
         {{"access-control-allow-origin", kAbsent}}},
        {"preflight on a path without a route",
         false,
         verb::options,
         "/nowhere",
         {{"Origin", ui_origin}, {"Access-Control-Request-Method", "POST"}},
         200,
         "",
         with(preflight_fields, {{"access-control-allow-origin", kUiOrigin}})},
        {"preflight from another origin",
         false,
         verb::options,
         "/livez",
         {{"Origin", "http://evil.test"}},
         200,
         "",
         with(preflight_fields, {{"access-control-allow-origin", kAbsent}})},
        {"no route still passes the layers",
         false,
         verb::get,
         "/nowhere",
         {},
         404,
         "",
         {{"vary", vary}}},
        {"POST from a foreign origin",
         false,
         verb::post,
         "/echo",
         {{"Origin", "http://evil.test"}},
         403,
         "",
         {}},
        {"DELETE from an opaque origin",
         false,
         verb::delete_,
         "/echo",
         {{"Origin", "null"}},
         403,
         "",
         {}},
        {"POST from the UI's origin",
         false,
         verb::post,
         "/echo",
         {{"Origin", ui_origin}, {"Content-Length", "0"}},
         200,
         "0",
         {{"access-control-allow-origin", kUiOrigin}}},
        {"POST without Origin", false, verb::post, "/echo", {}, 200, "0", {}},
        {"no key", true, verb::get, "/livez", {}, 401, "", {}},
        {"wrong key", true, verb::get, "/livez", {{"X-API-Key", "s3creT"}}, 401, "", {}},
        {"key prefix", true, verb::get, "/livez", {{"X-API-Key", "s3cre"}}, 401, "", {}},
        {"key with a byte above 126",
         true,
         verb::get,
         "/livez",
         {{"X-API-Key", "s3cret\x80"}},
         401,
         "",
         {}},
        {"the key, name in another case",
         true,
         verb::get,
         "/livez",
         {{"x-api-KEY", "s3cret"}},
         200,
         "ok\n",
         {}},
        {"only the first key counts",
         true,
         verb::get,
         "/livez",
         {{"X-API-Key", "nope"}, {"X-API-Key", "s3cret"}},
         401,
         "",
         {}},
        {"preflight needs no key",
         true,
         verb::options,
         "/livez",
         {{"Origin", "http://a.test"}},
         200,
         "",
         with(preflight_fields, {{"access-control-allow-origin", "http://a.test"}})},
        {"second trimmed origin",
         true,
         verb::get,
         "/livez",
         {{"X-API-Key", "s3cret"}, {"Origin", "http://b.test"}},
         200,
         "ok\n",
         {{"access-control-allow-origin", "http://b.test"}}},
        {"a star in the list allows nobody",
         true,
         verb::get,
         "/livez",
         {{"X-API-Key", "s3cret"}, {"Origin", "*"}},
         200,
         "ok\n",
         {{"access-control-allow-origin", kAbsent}}},
        {"the default UI origin is not in a list of its own",
         true,
         verb::get,
         "/livez",
         {{"X-API-Key", "s3cret"}, {"Origin", ui_origin}},
         200,
         "ok\n",
         {{"access-control-allow-origin", kAbsent}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection for each row, so that no row depends on the state the one before it
        // left behind.
        HttpTestClient client(c.keyed ? keyed : plain);
        auto res = client.request(c.method, c.target, c.headers);
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.body);
        // Fields a row does not name are not checked, so rows list just what they are about.
        for (const auto& [name, value] : c.expect_headers) {
            if (value == kAbsent) {
                EXPECT_FALSE(res->has_header(name)) << name << ": " << res->header(name);
            } else {
                EXPECT_EQ(res->header(name), value) << name;
            }
        }
    }
}

TEST_F(ApiServerTest, OnlyLoopbackHostNamesAreAnswered) {
    const std::uint16_t port = start({});
    const std::vector<std::pair<std::string, unsigned>> cases = {
        {"Host: 127.0.0.1\r\n", 200},
        {"Host: 127.0.0.1:7333\r\n", 200},
        {"Host: localhost:1\r\n", 200},
        {"Host: LocalHost\r\n", 200},
        {"Host: [::1]:80\r\n", 200},
        {"Host: [::1]\r\n", 200},
        {"Host: evil.test\r\n", 421},
        {"Host: evil.test:7333\r\n", 421},
        {"Host: 127.0.0.1.evil.test\r\n", 421},
        {"Host: localhost.\r\n", 421},
        {"Host: localhost:\r\n", 421},
        {"Host: localhost:80x\r\n", 421},
        {"Host: [::1]x\r\n", 421},
        {"Host: [::1\r\n", 421},
        {"Host: 127.0.0.2\r\n", 421},
        {"Host: \r\n", 421},
        {"", 421},  // HTTP/1.0 without a Host
        {"Host: 127.0.0.1:65535\r\n", 200},
        {"Host: 127.0.0.1:65536\r\n", 400},
        {"Host: localhost:99999\r\n", 400},
        {"Host: [::1]:18446744073709551617\r\n", 400},
        {"Host: evil.test:70000\r\n", 400},
        {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 400},
        {"Host: 127.0.0.1\r\nHost: evil.test\r\n", 400},
    };
    for (const auto& [host, status] : cases) {
        SCOPED_TRACE(host);
        HttpTestClient client(port);
        // HTTP/1.1 requires a Host, so the row without one is sent as 1.0, where leaving it out is
        // legal.
        const std::string version = host.empty() ? "1.0" : "1.1";
        // Sent raw so that the host text reaches the server exactly as the table has it.
        ASSERT_TRUE(client.send_raw("GET /livez HTTP/" + version + "\r\n" + host +
                                    "Connection: close\r\n\r\n"));
        auto head = client.read_head();
        ASSERT_TRUE(head) << head.error();
        EXPECT_EQ(head->status, status);
        auto body = client.read_body();
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, status == 200 ? "ok\n" : "");
    }
}

TEST_F(ApiServerTest, BodiesOverTheLimitReachTheReadersThenAreRefused) {
    HttpTestClient client(start({}));
    // The server's cap lies one byte above kBodyLimit, so a reader can see for itself that the
    // limit was passed. This body of kBodyLimit + 1 bytes goes through, and the next request, one
    // byte longer, does not.
    auto at_reader = client.request(verb::post, "/echo", {}, std::string(kBodyLimit + 1, 'x'));
    ASSERT_TRUE(at_reader) << at_reader.error();
    EXPECT_EQ(at_reader->body, std::to_string(kBodyLimit + 1));
    // Refused on its announced length, before the body is sent.
    ASSERT_TRUE(client.send_raw("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(kBodyLimit + 2) + "\r\n\r\n"));
    // No body has been sent, so a server that waited for it would leave this read without an
    // answer.
    auto refused = client.read_head();
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 413);
    // The fallback text makes a failed read differ from an empty body.
    EXPECT_EQ(client.read_body().value_or("?"), "");
}

TEST_F(ApiServerTest, SlowHandlerIsAnswered408) {
    ApiServerConfig config;
    // The gate stays shut during this test, so the time limit is what produces the answer.
    config.request_timeout = 50ms;
    HttpTestClient client(start(config));
    auto res = client.get("/slow");
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 408);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(client.get("/livez")->status, 200);  // the connection goes on
}

TEST_F(ApiServerTest, TracingLogsMethodPathStatusAndTimeOnly) {
    base::log::ScopedCapture capture;
    HttpTestClient client(start({}));
    // "hidden" is in the query, in a header and in the body. The exact field lists below leave no
    // place where it could appear.
    ASSERT_TRUE(client.request(verb::post, "/echo?token=hidden",
                               {{"Authorization", "Bearer hidden"}}, "hidden body"));
    ASSERT_TRUE(client.get("/boom"));
    using Fields = std::vector<std::string>;
    const auto traced = [&] {
        std::vector<std::pair<std::string, Fields>> seen;
        for (const auto& e : capture->events()) {
            // Other parts of the server may log too; their lines are not under test.
            if (e.target != "kelvane::api::middleware") continue;
            Fields fields;
            for (const auto& f : e.fields) {
                // The time differs from run to run, so just the presence of the field is kept.
                fields.push_back(f.name == "latency_ms" ? "latency_ms" : f.name + "=" + f.value);
            }
            seen.emplace_back(std::string(base::log::level_name(e.level)) + " " + e.message,
                              fields);
        }
        return seen;
    };
    // A good answer gives two events. The 502 gives a third at ERROR, which repeats the fields
    // because it must make sense without the DEBUG lines.
    const std::vector<std::pair<std::string, Fields>> expected = {
        {"DEBUG started processing request", Fields{"method=POST", "path=/echo"}},
        {"DEBUG finished processing request",
         Fields{"method=POST", "path=/echo", "status=200", "latency_ms"}},
        {"DEBUG started processing request", Fields{"method=GET", "path=/boom"}},
        {"DEBUG finished processing request",
         Fields{"method=GET", "path=/boom", "status=502", "latency_ms"}},
        {"ERROR response failed", Fields{"method=GET", "path=/boom", "status=502", "latency_ms"}},
    };
    EXPECT_EQ(traced(), expected);

    // With DEBUG filtered out, a failed answer is still logged, with all its fields.
    struct Filtered {
        // The level is shared by the whole process. The destructor puts it back even when an
        // ASSERT below returns early, so later tests see the level they expect.
        Level previous = base::log::set_min_level(Level::Info);
        ~Filtered() { base::log::set_min_level(previous); }
    } filtered;
    capture->clear();
    ASSERT_TRUE(client.get("/livez"));
    ASSERT_TRUE(client.get("/boom"));
    // The request to /livez leaves nothing at this level, and /boom leaves its ERROR event alone.
    EXPECT_EQ(traced(), (std::vector<std::pair<std::string, Fields>>{expected.back()}));
}

TEST(ApiServerConfigTest, Defaults) {
    const ApiServerConfig config;
    // Without a key no request is asked for one, as the rows for the plain server above show.
    EXPECT_EQ(config.api_key, std::nullopt);
    EXPECT_EQ(config.cors_origins, kUiOrigin);
    // The origin of the desktop's pages, as the window loads them: the one place it is spelt out.
    EXPECT_EQ(kUiOrigin, "tovira://localhost");
    EXPECT_EQ(config.bind_address,
              boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 7333));
    EXPECT_TRUE(config.enable_tracing);
    EXPECT_EQ(config.request_timeout, 30s);
}

TEST(CorsOriginsTest, SplitTrimmedAndFiltered) {
    // An absent setting gives no origins, but an empty one gives a single empty piece. In the
    // fourth case the middle piece is empty and kept while the star goes. In the last, DEL and a
    // newline inside a piece drop it, whereas the tabs around "y" are trimmed away.
    const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> cases = {
        {std::nullopt, {}},
        {"", {""}},
        {" http://a.test , http://b.test ", {"http://a.test", "http://b.test"}},
        {"http://a.test,,*", {"http://a.test", ""}},
        {"x\x7f,\ty\t,z\nw", {"y"}},
    };
    for (const auto& [text, origins] : cases) {
        SCOPED_TRACE(text.value_or("<absent>"));
        // Dereferenced for the absent setting as well, so the function must hand back a list there
        // too, an empty one.
        EXPECT_EQ(*parse_cors_origins(text), origins);
    }
}

TEST_F(ApiServerTest, ServeWithShutdownBindsFirstAndDrains) {
    test::LogCapture logs;
    ApiServerConfig config;
    config.bind_address = {boost::asio::ip::make_address("127.0.0.1"), 0};
    // Holds a port so that the API server, told to use the same one, has to fail. It must stay in
    // scope until that has happened.
    auto taken = http::Server::bind(rt_.executor(), config.bind_address, {});
    ASSERT_TRUE(taken);
    config.bind_address = taken->local_endpoint();
    auto [tx, rx] = async::make_oneshot<std::monostate>();
    // The sender tx is still held, so no stop has been signalled and the return comes from the
    // failed bind.
    auto failed = rt_.block_on(
        ApiServer::serve_with_shutdown({config, stand_in_router(gate_)}, std::move(rx)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "I/O error: Address already in use");
    // The start line is written after a successful bind, so a failed one leaves no claim that the
    // server is running.
    EXPECT_EQ(logs.lines("kelvane::api::server"), std::vector<LogLine>{});

    const std::uint16_t port = start({});
    const std::string start_line =
        "Starting Kelvane API server on 127.0.0.1:" + std::to_string(port) +
        " (IPv4/IPv6 with graceful shutdown)";
    HttpTestClient client(port);
    ASSERT_TRUE(client.send(verb::get, "/slow"));
    // Without this wait the stop could arrive before the request has reached the handler, and
    // there would be nothing to drain.
    ASSERT_EQ(gate_->entered_seen.wait_for(10s), std::future_status::ready);
    stop_all();
    // New connections are refused while the slow request is still held open, which shows that
    // listening ends before the draining does. The gate is opened after this for that reason.
    ASSERT_TRUE(test::eventually([&] { return !test::port_accepts_connections(port); }));
    gate_->open.cancel();
    auto res = client.read_head();
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(client.read_body().value_or(""), "slow done");
    // The last line is written on the server's side once it has drained, possibly after the client
    // has its answer, so it is waited for before the full list is compared.
    ASSERT_TRUE(
        logs.wait_for({Level::Warn, "kelvane::api::server", "API server shut down gracefully"}));
    EXPECT_EQ(logs.lines("kelvane::api::server"),
              (std::vector<LogLine>{
                  {Level::Info, "kelvane::api::server", start_line},
                  {Level::Warn, "kelvane::api::server", "API server shut down gracefully"}}));
}

}  // namespace
}  // namespace kelvane::api
