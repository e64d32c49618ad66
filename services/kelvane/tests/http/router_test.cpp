/*
 * Runs requests through routers in memory and compares the answers with tables; no socket is
 * involved. The echo handlers put their own name, the path they saw and the captured parameters
 * into the body, so one string shows which handler was chosen and what it was given. call() drives
 * a handler on the runtime and flattens its response into plain values. Pattern detection and the
 * choice of a compression coding are checked as direct function calls.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "http/compression.hpp"

namespace kelvane::http {
namespace {

// A handler that answers with its name, the path it saw and the captured parameters.
Handler echo(std::string name) {
    // The name is captured by value, as echo's own parameter is gone when the handler runs.
    return [name](Request req) -> asio::awaitable<Response> {
        std::string body = name + " " + req.path;
        for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
        co_return Response::text(Status::ok, body, "text/plain");
    };
}

struct Answer {
    unsigned status;
    std::string body;
    std::string allow;
};

Answer call(async::Runtime& rt, const Handler& h, Verb method, std::string target) {
    // The coroutine takes its inputs as parameters, not captures: parameters are kept in its frame
    // across each co_await, while captures would live in the temporary lambda.
    return rt.block_on([](Handler h, Verb m, std::string t) -> asio::awaitable<Answer> {
        WireRequest msg{m, t, 11};
        auto req = Request::from(std::move(msg));
        auto res = co_await h(std::move(req));
        auto body = co_await collect_body(std::move(res.body));
        // A missing Allow header becomes "", so a row with an empty `allow` also demands that none
        // was sent.
        auto allow = res.headers.find(Field::allow);
        // A body that cannot be read becomes "<error>", which no row expects.
        co_return Answer{static_cast<unsigned>(res.status), body ? *body : "<error>",
                         allow == res.headers.end() ? "" : std::string(allow->value())};
    }(h, method, std::move(target)));
}

TEST(Router, DispatchesRoutesNestsAndFallback) {
    async::Runtime rt(1, 1);
    Router r;
    r.route(Verb::get, "/users/:id", echo("user"))
        .route(Verb::post, "/users/:id", echo("update"))
        .route(Verb::get, "/files/*rest", echo("files"))
        .route(Verb::delete_, "/exact", echo("exact"))
        .nest("/app", echo("app"))
        .nest("/app/admin", echo("admin"))
        .nest("/slash/", echo("slash"));
    // into_handler is called on an rvalue, so `r` is given up here and the fallback case builds a
    // router of its own.
    Handler h = std::move(r).into_handler();
    struct Case {
        Verb method;
        std::string target;
        unsigned status;
        std::string body;
        std::string allow;
    };
    // HEAD uses the GET route, so Allow lists it beside GET. ":id" takes exactly one non-empty
    // segment, while "*rest" takes any remainder, even none. A nest strips its prefix: "/app/x/y"
    // arrives as "/x/y" and bare "/app" as "/". The longer "/app/admin" wins over "/app" although
    // it was added later, and "/slash/" does not match "/slash".
    for (const auto& c : std::vector<Case>{
             {Verb::get, "/users/42?x=1", 200, "user /users/42 id=42", ""},
             {Verb::head, "/users/42", 200, "user /users/42 id=42", ""},
             {Verb::post, "/users/7", 200, "update /users/7 id=7", ""},
             {Verb::put, "/users/7", 405, "", "GET, HEAD, POST"},
             {Verb::get, "/users/", 404, "", ""},
             {Verb::get, "/users/1/2", 404, "", ""},
             {Verb::get, "/files/a/b.txt", 200, "files /files/a/b.txt rest=a/b.txt", ""},
             {Verb::get, "/files/", 200, "files /files/ rest=", ""},
             {Verb::get, "/exact", 405, "", "DELETE"},
             {Verb::get, "/app", 200, "app /", ""},
             {Verb::get, "/app/", 200, "app /", ""},
             {Verb::post, "/app/x/y?q", 200, "app /x/y", ""},
             {Verb::get, "/appx", 404, "", ""},
             {Verb::get, "/app/admin/users", 200, "admin /users", ""},
             {Verb::get, "/slash/", 200, "slash /", ""},
             {Verb::get, "/slash/a", 200, "slash /a", ""},
             {Verb::get, "/slash", 404, "", ""},
             {Verb::get, "/", 404, "", ""},
         }) {
        SCOPED_TRACE(c.target);
        auto a = call(rt, h, c.method, c.target);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.allow, c.allow);
    }

    // A separate router, because a fallback would answer the paths that must give 404 above.
    Router with_fallback;
    with_fallback.route(Verb::get, "/config.json", echo("config")).fallback(echo("site"));
    Handler f = std::move(with_fallback).into_handler();
    EXPECT_EQ(call(rt, f, Verb::get, "/anything/else").body, "site /anything/else");
    // The path matches a route, so the wrong method gives 405 and does not reach the fallback.
    EXPECT_EQ(call(rt, f, Verb::post, "/config.json").status, 405u);  // the route wins
}

// ":" and "*" count only at the start of a segment; in "/a:b/c*" they are ordinary characters.
TEST(Router, PatternSyntax) {
    EXPECT_TRUE(has_pattern_syntax("/users/:id"));
    EXPECT_TRUE(has_pattern_syntax("/files/*rest"));
    EXPECT_FALSE(has_pattern_syntax("/a:b/c*"));
    EXPECT_FALSE(has_pattern_syntax("/app/"));
}

// The highest weight wins and Brotli wins a tie. "*" covers codings not named: "*;q=0.5,
// gzip;q=0.8" leaves Brotli at 0.5, so gzip is chosen. A weight of 0 rules a coding out, and an
// unreadable weight selects nothing.
TEST(Compression, NegotiatesByWeight) {
    struct Case {
        std::string accept;
        std::optional<Coding> coding;
    };
    for (const auto& c : std::vector<Case>{
             {"gzip", Coding::Gzip},
             {"br", Coding::Brotli},
             {"gzip, br", Coding::Brotli},
             {"GZIP;q=0.9, br;q=0.5", Coding::Gzip},
             {"br;q=0, gzip", Coding::Gzip},
             {"*", Coding::Brotli},
             {"*;q=0.5, gzip;q=0.8", Coding::Gzip},
             {"gzip;q=0, br;q=0", std::nullopt},
             {"deflate, zstd, identity", std::nullopt},
             {"", std::nullopt},
             {"gzip;q=bogus", std::nullopt},
         }) {
        SCOPED_TRACE(c.accept);
        EXPECT_EQ(negotiate_coding(c.accept), c.coding);
    }
}

}  // namespace
}  // namespace kelvane::http
