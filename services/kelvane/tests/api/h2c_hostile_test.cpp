// Hostile HTTP/2 peers against http::Server with api::serve_h2c: clients that go silent, never
// read, reset what they open or pile up bodies. Written as raw frames, so that the client does
// exactly the wrong thing and nothing more.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/h2c.hpp"
#include "api/middleware.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/unique_fd.hpp"
#include "http/server.hpp"
#include "support/eventually.hpp"
#include "support/server_end.hpp"

namespace kelvane::api {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4,
                       kGoaway = 0x7, kWindowUpdate = 0x8;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload = {}) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out = {static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8),
                       static_cast<char>(n),
                       static_cast<char>(type),
                       static_cast<char>(flags),
                       static_cast<char>(stream >> 24),
                       static_cast<char>(stream >> 16),
                       static_cast<char>(stream >> 8),
                       static_cast<char>(stream)};
    return out + std::string(payload);
}

std::string u32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// A request's header block in HPACK without any table: GET or POST, http, the path, Host
// 127.0.0.1 (literal fields, name from the static table).
std::string request_block(std::string_view path, bool post = false) {
    std::string block = post ? "\x83\x86" : "\x82\x86";
    block += '\x04';
    block += static_cast<char>(path.size());
    block += path;
    block +=
        "\x01\x09"
        "127.0.0.1";
    return block;
}

// A loopback client that writes raw frames and reads what comes back.
class RawH2 {
public:
    explicit RawH2(std::uint16_t port, int receive_buffer = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receive_buffer > 0) {
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &len);
        local_port_ = ntohs(local.sin_port);
    }

    bool connected() const { return connected_; }
    std::uint16_t local_port() const { return local_port_; }

    // The preface and SETTINGS (with the given entries: id, value).
    bool open(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {}) {
        std::string payload;
        for (auto [id, value] : settings) {
            payload += static_cast<char>(id >> 8);
            payload += static_cast<char>(id);
            payload += u32(value);
        }
        return send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, payload));
    }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads until the server closes the connection or nothing comes for `quiet`. The frames
    // read are parsed into frames(); true when the connection ended.
    bool read_until_closed(std::chrono::milliseconds quiet = 5s) {
        std::array<char, 65536> buf;
        for (;;) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) != 1) return false;
            const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
            if (n <= 0) return true;
            received_.append(buf.data(), static_cast<std::size_t>(n));
        }
    }

    // Reads until `stream` has its answer's HEADERS; false when the connection ends or nothing
    // comes for `quiet` first.
    bool read_until_answered(std::uint32_t stream, std::chrono::milliseconds quiet = 5s) {
        std::array<char, 65536> buf;
        while (!status(stream)) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) != 1) return false;
            const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
            if (n <= 0) return false;
            received_.append(buf.data(), static_cast<std::size_t>(n));
        }
        return true;
    }

    std::size_t received_bytes() const { return received_.size(); }

    std::vector<Frame> frames() const {
        std::vector<Frame> out;
        std::string_view rest = received_;
        while (rest.size() >= 9) {
            const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(rest[i]); };
            const std::size_t n = (byte(0) << 16) | (byte(1) << 8) | byte(2);
            if (rest.size() < 9 + n) break;
            Frame f;
            f.type = byte(3);
            f.flags = byte(4);
            f.stream = ((byte(5) & 0x7fu) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
            f.payload = std::string(rest.substr(9, n));
            out.push_back(std::move(f));
            rest.remove_prefix(9 + n);
        }
        return out;
    }

    // The error code of the GOAWAY received, if one was.
    std::optional<std::uint32_t> goaway_code() const {
        for (const auto& f : frames()) {
            if (f.type != kGoaway || f.payload.size() < 8) continue;
            const auto* p = reinterpret_cast<const unsigned char*>(f.payload.data());
            return (std::uint32_t{p[4]} << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
        }
        return std::nullopt;
    }

    // The :status of the first HEADERS on `stream` (an index of the static table or a literal).
    std::optional<std::string> status(std::uint32_t stream) const {
        for (const auto& f : frames()) {
            if (f.type != kHeaders || f.stream != stream || f.payload.empty()) continue;
            const auto first = static_cast<std::uint8_t>(f.payload[0]);
            static const std::array<std::string, 7> indexed = {"200", "204", "206", "304",
                                                               "400", "404", "500"};
            if (first >= 0x88 && first <= 0x8e) return indexed[first - 0x88];
            if (f.payload.size() >= 5) return f.payload.substr(2, 3);  // literal, name index 8
        }
        return std::nullopt;
    }

    std::optional<std::uint32_t> reset_code(std::uint32_t stream) const {
        for (const auto& f : frames()) {
            if (f.type != kRstStream || f.stream != stream || f.payload.size() != 4) continue;
            const auto* p = reinterpret_cast<const unsigned char*>(f.payload.data());
            return (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        }
        return std::nullopt;
    }

private:
    base::UniqueFd fd_;
    bool connected_ = false;
    std::uint16_t local_port_ = 0;
    std::string received_;
};

constexpr std::size_t kBigAnswer = 8 * 1024 * 1024;

// What the handler saw: how many /wait handlers are running, how many were cancelled.
struct Seen {
    std::atomic<int> waiting{0};
    std::atomic<int> cancelled{0};
};

// /livez answers at once; /big answers 8 MiB; /wait waits (a minute) for nothing; every other
// path answers the length of the body it got.
http::Handler hostile_handler(std::shared_ptr<Seen> seen) {
    return [seen](http::Request req) -> http::asio::awaitable<http::Response> {
        if (req.path == "/big") {
            co_return http::Response::text(http::Status::ok, std::string(kBigAnswer, 'b'),
                                           "text/plain");
        }
        if (req.path == "/wait") {
            ++seen->waiting;
            try {
                co_await async::sleep(60s);
            } catch (...) {
                --seen->waiting;
                ++seen->cancelled;
                throw;
            }
            --seen->waiting;
        }
        co_return http::Response::text(http::Status::ok, std::to_string(req.message.body().size()),
                                       "text/plain");
    };
}

class H2cHostileTest : public ::testing::Test {
protected:
    std::uint16_t start(http::ServerOptions options) {
        options.http2 = serve_h2c;
        auto server = http::Server::bind(rt_.executor(),
                                         {boost::asio::ip::make_address("127.0.0.1"), 0}, options);
        EXPECT_TRUE(server);
        if (!server) return 0;
        const auto port = server->local_endpoint().port();
        auto [tx, rx] = async::make_oneshot<std::monostate>();
        stop_.emplace(std::move(tx));
        // Through the API's request time-out, so that a cancellation must pass it as well.
        auto handler = http::wrap(hostile_handler(seen_), {timeout_layer(30s)});
        task_.emplace(async::spawn(
            rt_.executor(), http::Server::serve(std::move(*server), handler, std::move(rx))));
        return port;
    }
    ~H2cHostileTest() override {
        stop_.reset();
        if (task_ && !task_->is_finished()) rt_.block_on(task_->join_for(10s));
    }

    static http::ServerOptions short_timeouts() {
        http::ServerOptions o;
        o.idle_timeout = 200ms;
        o.write_timeout = 200ms;
        return o;
    }

    async::Runtime rt_{2, 2};
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    std::optional<async::OneShotSender<std::monostate>> stop_;
    std::optional<async::JoinHandle<Result<void>>> task_;
};

// A connection that never completes what it began is sent a GOAWAY and closed at the idle
// time-out, whichever part it stopped in.
TEST_F(H2cHostileTest, SilentConnectionsAreClosedWithGoaway) {
    const std::uint16_t port = start(short_timeouts());
    struct Case {
        std::string name;
        std::string after_preface;
    };
    const std::vector<Case> cases = {
        {"no stream at all", ""},
        {"headers never ended", frame(kHeaders, kEndStream, 1, request_block("/x"))},
        {"body never ended",
         frame(kHeaders, kEndHeaders, 1, request_block("/x", true)) + frame(kData, 0, 1, "part")},
        {"after an answer", frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("/x"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawH2 client(port);
        ASSERT_TRUE(client.open());
        ASSERT_TRUE(client.send(c.after_preface));
        EXPECT_TRUE(client.read_until_closed(3s));
        EXPECT_EQ(client.goaway_code(), 0u);  // NO_ERROR
    }
}

// Answers the peer never takes, whether it stops reading the socket or never opens its flow
// control window, end the connection at the write time-out.
TEST_F(H2cHostileTest, AnswersThatMakeNoProgressEndTheConnection) {
    const std::uint16_t port = start(short_timeouts());
    struct Case {
        std::string name;
        std::vector<std::pair<std::uint16_t, std::uint32_t>> settings;
        std::string window_update;
    };
    const std::vector<Case> cases = {
        {"never reads", {{0x4, 0x7fffffff}}, frame(kWindowUpdate, 0, 0, u32(0x7fff0000))},
        {"never opens the window", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawH2 client(port, 4096);
        ASSERT_TRUE(client.open(c.settings));
        ASSERT_TRUE(client.send(
            c.window_update + frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("/big"))));
        auto end = test::ServerEnd::find(client.local_port());
        ASSERT_TRUE(end);
        EXPECT_TRUE(test::eventually([&] { return !end->open(); }, 5s));
    }
}

// A stream that the peer resets, or whose connection it drops, takes its handler with it.
TEST_F(H2cHostileTest, StreamsThatEndCancelTheirHandlers) {
    const std::uint16_t port = start({});
    constexpr int kStreams = 20;
    for (const bool drop_connection : {false, true}) {
        SCOPED_TRACE(drop_connection ? "connection dropped" : "streams reset");
        const int cancelled_before = seen_->cancelled;
        auto client = std::make_unique<RawH2>(port);
        ASSERT_TRUE(client->open());
        std::string opens;
        for (int i = 0; i < kStreams; ++i) {
            opens += frame(kHeaders, kEndHeaders | kEndStream, 2 * i + 1, request_block("/wait"));
        }
        ASSERT_TRUE(client->send(opens));
        ASSERT_TRUE(test::eventually([&] { return seen_->waiting == kStreams; }));
        if (drop_connection) {
            client.reset();
        } else {
            std::string resets;
            for (int i = 0; i < kStreams; ++i) {
                resets += frame(kRstStream, 0, 2 * i + 1, u32(0x8));  // CANCEL
            }
            ASSERT_TRUE(client->send(resets));
        }
        EXPECT_TRUE(test::eventually([&] { return seen_->waiting == 0; }));
        EXPECT_EQ(seen_->cancelled - cancelled_before, kStreams);
    }
}

// Opening and resetting streams as fast as the socket takes them ends in GOAWAY
// ENHANCE_YOUR_CALM; a connection whose streams run to their answers is served however fast it
// asks (here far more streams than the reset burst, within a few milliseconds).
TEST_F(H2cHostileTest, StreamsOpenedTooFastEndTheConnection) {
    const std::uint16_t port = start({});
    RawH2 rapid(port);
    ASSERT_TRUE(rapid.open());
    std::string burst;
    for (std::uint32_t i = 0; i < 2000; ++i) {
        burst += frame(kHeaders, kEndHeaders | kEndStream, 2 * i + 1, request_block("/wait")) +
                 frame(kRstStream, 0, 2 * i + 1, u32(0x8));
    }
    rapid.send(burst);  // the server may close before it has read all of it
    EXPECT_TRUE(rapid.read_until_closed());
    EXPECT_EQ(rapid.goaway_code(), 0xbu);  // ENHANCE_YOUR_CALM
    EXPECT_TRUE(test::eventually([&] { return seen_->waiting == 0; }));

    RawH2 calm(port);
    ASSERT_TRUE(calm.open());
    constexpr std::uint32_t kRounds = 15, kPerRound = 100;  // 1500 streams, 100 at a time
    for (std::uint32_t round = 0; round < kRounds; ++round) {
        std::string requests;
        for (std::uint32_t i = round * kPerRound; i < (round + 1) * kPerRound; ++i) {
            requests += frame(kHeaders, kEndHeaders | kEndStream, 2 * i + 1, request_block("/x"));
        }
        ASSERT_TRUE(calm.send(requests));
        ASSERT_TRUE(calm.read_until_answered(2 * ((round + 1) * kPerRound - 1) + 1))
            << "round " << round;
    }
    EXPECT_EQ(calm.status(2 * (kRounds * kPerRound - 1) + 1), "200");
    EXPECT_FALSE(calm.goaway_code());
}

// DATA frames of `bytes` bytes on `stream`, the last one ending it when `end`.
std::string body_frames(std::uint32_t stream, std::size_t bytes, bool end) {
    std::string out;
    while (bytes > 0) {
        const std::size_t n = std::min<std::size_t>(bytes, 16384);
        bytes -= n;
        out += frame(kData, end && bytes == 0 ? kEndStream : 0, stream, std::string(n, 'd'));
    }
    return out;
}

// Bodies held at once are bounded per connection and over the whole server: a stream that
// would pass either is refused (REFUSED_STREAM) while the streams within them are served.
TEST_F(H2cHostileTest, BodiesPastTheConnectionOrServerBoundAreRefused) {
    constexpr std::size_t kPart = 700 * 1024;
    for (const bool server_wide : {false, true}) {
        SCOPED_TRACE(server_wide ? "server-wide bound" : "connection bound");
        http::ServerOptions o;
        o.body_limit = 4 << 20;
        (server_wide ? o.total_body_limit : o.connection_body_limit) = 1 << 20;
        const std::uint16_t port = start(o);
        const auto post = [](std::uint32_t stream) {
            return frame(kHeaders, kEndHeaders, stream, request_block("/echo", true));
        };
        RawH2 first(port);
        ASSERT_TRUE(first.open());
        ASSERT_TRUE(first.send(frame(kSettings, 0x1, 0) + post(1) + body_frames(1, kPart, false)));
        auto first_end = test::ServerEnd::find(first.local_port());
        ASSERT_TRUE(first_end);
        ASSERT_TRUE(test::eventually([&] { return first_end->unread() == 0; }));  // it holds kPart
        RawH2 second(port);
        RawH2& other = server_wide ? second : first;
        const std::uint32_t other_id = server_wide ? 1 : 3;
        if (server_wide) {
            ASSERT_TRUE(second.open());
            ASSERT_TRUE(second.send(frame(kSettings, 0x1, 0)));
        }
        ASSERT_TRUE(other.send(post(other_id) + body_frames(other_id, kPart, true)));
        auto other_end = test::ServerEnd::find(other.local_port());
        ASSERT_TRUE(other_end);
        ASSERT_TRUE(test::eventually([&] { return other_end->unread() == 0; }));
        ASSERT_TRUE(first.send(body_frames(1, 1, true)));
        first.read_until_closed(1s);
        if (server_wide) second.read_until_closed(1s);
        EXPECT_EQ(other.reset_code(other_id), 0x7u);  // REFUSED_STREAM
        EXPECT_EQ(first.status(1), "200");
        stop_.reset();
        rt_.block_on(task_->join_for(10s));
    }
}

}  // namespace
}  // namespace kelvane::api
