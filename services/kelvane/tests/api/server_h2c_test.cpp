/*
 * Speaks HTTP/2 without TLS to a running API server and checks that its streams get the host,
 * origin and body limit answers. The shared fixture starts each server on a free loopback port,
 * with a small handler that echoes what reached it. h2_exchange() is the client for the exact
 * checks: it drives an nghttp2 session over a blocking socket and returns the answers in the order
 * of the requests. The last test runs curl instead, to cover both ways into HTTP/2, prior
 * knowledge and the upgrade from HTTP/1.1.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "server_fixture.hpp"

namespace kelvane::api {
namespace {

// /livez answers as the probe does; /echo answers the method, the Host and the body it got.
http::Handler stand_in() {
    // The request is taken by value, so it lives in the coroutine's frame until the answer is
    // made.
    return [](http::Request req) -> http::asio::awaitable<http::Response> {
        if (req.path == "/livez") {
            co_return http::Response::text(http::Status::ok, "ok\n", "text/plain; charset=utf-8");
        }
        if (req.path == "/echo") {
            std::string text(req.message.method_string());
            // An HTTP/2 client sends :authority rather than Host, so finding the name here shows
            // that the server passes it on as Host. A dash stands for none.
            text += " " + std::string(req.header("Host").value_or("-")) + " " + req.message.body();
            co_return http::Response::text(http::Status::ok, text, "text/plain");
        }
        co_return http::Response::empty(http::Status::not_found);
    };
}

struct H2Answer {
    // HTTP/2 field names arrive in lower case, so lookups must use lower case too. A repeated
    // field keeps its last value.
    std::map<std::string, std::string> fields;  // ":status" among them
    std::string body;
    // Says only that the stream is over, whether it ended normally or was reset.
    bool closed = false;
};

struct H2Request {
    std::string method;
    std::string path;
    std::string authority;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
};

// A minimal client over a plain socket: sends the preface and every request at once (one
// stream each, concurrent), then reads until every stream has closed. Empty on failure.
std::optional<std::vector<H2Answer>> h2_exchange(std::uint16_t port,
                                                 const std::vector<H2Request>& requests) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing of nghttp2 exists yet at this point, so an early return has just the socket to
    // release, which UniqueFd does.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};

    // The callbacks reach this through the session's user pointer, so it must stay in place until
    // the session is deleted.
    struct State {
        // Points into answers, which is therefore sized once, before the first pointer is taken,
        // and must not grow afterwards.
        std::map<std::int32_t, H2Answer*> by_stream;
        std::vector<H2Answer> answers;
        // The views refer to the caller's request bodies, which have to outlive the exchange.
        std::vector<std::string_view> bodies;  // what is left to send of each
        std::vector<std::size_t> sent;
    } state;
    state.answers.resize(requests.size());

    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs,
        [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nlen,
           const uint8_t* value, size_t vlen, uint8_t, void* user) -> int {
            auto* st = static_cast<State*>(user);
            if (auto it = st->by_stream.find(frame->hd.stream_id); it != st->by_stream.end()) {
                it->second->fields[std::string(reinterpret_cast<const char*>(name), nlen)] =
                    std::string(reinterpret_cast<const char*>(value), vlen);
            }
            return 0;
        });
    // A body may come in many chunks, so they are appended. By default nghttp2 queues the window
    // updates itself, and the next round of sending carries them out.
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs,
        [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
           void* user) -> int {
            auto* st = static_cast<State*>(user);
            if (auto it = st->by_stream.find(id); it != st->by_stream.end()) {
                it->second->body.append(reinterpret_cast<const char*>(data), len);
            }
            return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t, void* user) -> int {
            auto* st = static_cast<State*>(user);
            if (auto it = st->by_stream.find(id); it != st->by_stream.end()) {
                it->second->closed = true;
            }
            return 0;
        });
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, cbs, &state);
    // The session has its own copy of the callbacks by now.
    nghttp2_session_callbacks_del(cbs);
    // nghttp2 emits the fixed client preface by itself, but the SETTINGS frame that must follow it
    // has to be submitted, even when it is empty.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

    // Each provider keeps the address of an element of bodies. Without the reservation a later
    // push_back could move the elements and leave earlier requests reading freed memory.
    state.bodies.reserve(requests.size());
    state.sent.assign(requests.size(), 0);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        std::vector<std::pair<std::string, std::string>> fields = {{":method", r.method},
                                                                   {":path", r.path},
                                                                   {":scheme", "http"},
                                                                   {":authority", r.authority}};
        // The protocol requires the pseudo-header fields to come before the ordinary ones.
        fields.insert(fields.end(), r.fields.begin(), r.fields.end());
        // Points into the strings of fields. Without a no-copy flag nghttp2 copies names and
        // values on submission, so both vectors may go at the end of this pass.
        std::vector<nghttp2_nv> nva;
        for (auto& [n, v] : fields) {
            nva.push_back({reinterpret_cast<uint8_t*>(n.data()),
                           reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                           NGHTTP2_NV_FLAG_NONE});
        }
        state.bodies.push_back(r.body);
        nghttp2_data_provider provider{};
        provider.source.ptr = &state.bodies.back();
        provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                    uint32_t* flags, nghttp2_data_source* source,
                                    void*) -> ssize_t {
            auto* body = static_cast<std::string_view*>(source->ptr);
            // Hands out as much as fits and shortens the view by that amount. With a length of
            // 16384 on each call, a body of 40000 bytes goes out as 16384, 16384 and 7232, and the
            // last call sets the end flag together with its data.
            const std::size_t n = std::min(length, body->size());
            std::memcpy(buf, body->data(), n);
            body->remove_prefix(n);
            if (body->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        };
        // With no provider the request ends with its header fields, which is how a request without
        // a body is sent. The returned stream id links the later callbacks to this request's place
        // in answers.
        const auto id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(),
                                               r.body.empty() ? nullptr : &provider, nullptr);
        state.by_stream[id] = &state.answers[i];
    }

    auto all_closed = [&] {
        return std::all_of(state.answers.begin(), state.answers.end(),
                           [](const H2Answer& a) { return a.closed; });
    };
    bool ok = true;
    while (ok && !all_closed()) {
        const uint8_t* data = nullptr;
        ssize_t n = 0;
        // Takes all that is ready, until the session has nothing more or flow control holds it
        // back. These bytes have already left the session, so a short write can't be repeated and
        // ends the exchange. MSG_NOSIGNAL turns a closed peer into an error instead of a signal
        // that kills the test.
        while ((n = nghttp2_session_mem_send(session, &data)) > 0) {
            if (::send(fd.get(), data, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) ok = false;
        }
        pollfd p{fd.get(), POLLIN, 0};
        // The five seconds limit each wait for data, not the exchange as a whole.
        if (!ok || ::poll(&p, 1, 5000) != 1) break;
        std::array<uint8_t, 262144> buf;
        const ssize_t got = ::recv(fd.get(), buf.data(), buf.size(), 0);
        // The callbacks above run inside this call. Zero bytes means the server closed the
        // connection, which is a failure while streams are still open.
        if (got <= 0 || nghttp2_session_mem_recv(session, buf.data(), got) < 0) ok = false;
    }
    nghttp2_session_del(session);
    // An exchange that stopped early gives nothing, even if some streams were answered, so the
    // tests need not deal with partial results.
    if (!all_closed()) return {};
    return state.answers;
}

using H2cTest = ApiServerFixture;

TEST_F(H2cTest, StreamsPassTheSameLayersAsHttp1) {
    const std::uint16_t port = start({}, stand_in());
    const std::string ui_origin(kUiOrigin);
    struct Case {
        H2Request request;
        std::string status;
        std::string body;
        std::map<std::string, std::string> fields;
    };
    // HEAD keeps the length of the body it leaves out. Port 65536 is one past the largest and
    // makes the request malformed, 400, whereas a well-formed foreign host gets 421. The OPTIONS
    // row is answered although its path has no route.
    const std::vector<Case> cases = {
        {{"GET", "/livez", "127.0.0.1", {}, ""},
         "200",
         "ok\n",
         {{"content-type", "text/plain; charset=utf-8"}, {"content-length", "3"}}},
        {{"HEAD", "/livez", "localhost:7333", {}, ""}, "200", "", {{"content-length", "3"}}},
        {{"POST", "/echo", "localhost", {}, "hello"}, "200", "POST localhost hello", {}},
        {{"GET", "/livez", "evil.test", {}, ""}, "421", "", {}},
        {{"GET", "/livez", "127.0.0.1:65536", {}, ""}, "400", "", {}},
        {{"POST", "/echo", "127.0.0.1", {{"origin", "http://evil.test"}}, "x"}, "403", "", {}},
        {{"OPTIONS", "/nowhere", "127.0.0.1", {{"origin", ui_origin}}, ""},
         "200",
         "",
         {{"access-control-max-age", "3600"}, {"access-control-allow-origin", ui_origin}}},
        {{"GET", "/nowhere", "127.0.0.1", {}, ""}, "404", "", {}},
    };
    // Built in the order of cases, which is what lets answers be matched by index below.
    std::vector<H2Request> requests;
    for (const auto& c : cases) requests.push_back(c.request);
    auto answers = h2_exchange(port, requests);  // all at once, on one connection
    ASSERT_TRUE(answers);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].request.method + " " + cases[i].request.path + " " +
                     cases[i].request.authority);
        const auto& a = (*answers)[i];
        EXPECT_EQ(a.fields.at(":status"), cases[i].status);
        EXPECT_EQ(a.body, cases[i].body);
        for (const auto& [name, value] : cases[i].fields) {
            EXPECT_EQ(a.fields.contains(name) ? a.fields.at(name) : "<absent>", value) << name;
        }
    }
}

// One byte over kBodyLimit still reaches the handler and two bytes over do not. The refused
// request shares its connection with the accepted one, which shows that a 413 ends just its own
// stream.
TEST_F(H2cTest, BodyPastTheLimitIsAnswered413) {
    const std::uint16_t port = start({}, stand_in());
    auto answers =
        h2_exchange(port, {{"POST", "/echo", "127.0.0.1", {}, std::string(kBodyLimit + 2, 'b')},
                           {"POST", "/echo", "127.0.0.1", {}, std::string(kBodyLimit + 1, 'b')}});
    ASSERT_TRUE(answers);
    EXPECT_EQ((*answers)[0].fields.at(":status"), "413");
    EXPECT_EQ((*answers)[0].body, "");
    EXPECT_EQ((*answers)[1].fields.at(":status"), "200");
    // The echo puts the method, the host and two spaces, 15 characters, in front of the body.
    EXPECT_EQ((*answers)[1].body.size(), std::string("POST 127.0.0.1 ").size() + kBodyLimit + 1);
}

TEST_F(H2cTest, CurlPriorKnowledgeAndUpgrade) {
    // A missing curl prints nothing to this pipe, so it leads to the skip as well.
    if (run("curl -V 2>/dev/null").out.find("HTTP2") == std::string::npos) {
        GTEST_SKIP() << "curl without HTTP/2";
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(start({}, stand_in()));
    // The body comes first, then a space, the protocol version and the status, so one comparison
    // covers all three.
    const std::string format = " -s -o - -w ' %{http_version} %{http_code}'";
    EXPECT_EQ(run("curl --http2-prior-knowledge" + format + " " + url + "/livez").out,
              "ok\n 2 200");
    // For a plain http address this option starts in HTTP/1.1 and asks for the upgrade; version 2
    // in the output shows that the server agreed.
    EXPECT_EQ(run("curl --http2" + format + " " + url + "/livez").out, "ok\n 2 200");
    // The body must survive the upgrade and reach the handler. curl puts the port in Host when it
    // is not the default one, so the expected text takes it from behind the last colon of the URL.
    EXPECT_EQ(run("curl --http2" + format + " -d 'a=1' " + url + "/echo").out,
              "POST 127.0.0.1:" + url.substr(url.rfind(':') + 1) + " a=1 2 200");
    EXPECT_EQ(run("curl --http1.1" + format + " " + url + "/livez").out, "ok\n 1.1 200");
}

}  // namespace
}  // namespace kelvane::api
