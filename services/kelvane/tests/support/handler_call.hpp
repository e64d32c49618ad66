// call_handler: one request through an http::Handler, with no socket in between.
//
//   kelvane::async::Runtime runtime{1, 2};
//   auto res = kelvane::test::call_handler(runtime, site, Verb::get, "/a.txt",
//                                          {{"Accept-Encoding", "gzip"}});
//   ASSERT_TRUE(res) << res.error();
//   EXPECT_EQ(res->status, 200);
//   EXPECT_EQ(res->header("Content-Encoding"), "gzip");
//
// Handlers are pure (request in, response out), so routing, lookups and layers are tested
// whole this way; what only a connection does (HEAD without a body, Content-Length, chunking,
// keep-alive, shutdown) is tested over loopback with HttpTestClient. The answer has the same
// shape as HttpTestClient's: the response's own headers, and the body collected whole (a stream
// is read to its end; a stream that fails is the error). The handler runs on `runtime`, since
// handlers may hand reads to its blocking pool; call from outside the runtime.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/async/runtime.hpp"
#include "http/message.hpp"
#include "support/http_test_client.hpp"

namespace kelvane::test {

std::expected<HttpTestResponse, std::string> call_handler(
    async::Runtime& runtime, const http::Handler& handler, http::Verb method,
    std::string_view target, const Headers& headers = {}, std::string body = {});

}  // namespace kelvane::test
