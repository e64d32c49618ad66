// api/h2c: cleartext HTTP/2 for the API, on the same port and handler as HTTP/1.1 (libnghttp2).
//
//   http::ServerOptions options;
//   options.http2 = api::serve_h2c;   // http/server hands over preface and "Upgrade: h2c"
//
// One nghttp2 server session per connection. Each stream becomes an http::Request (":method",
// ":path" as the target, ":authority" as Host when the request has no Host of its own, the
// other fields as sent) and is handed to the handler once its END_STREAM arrives; streams run
// concurrently. A body past the connection's body limit is answered 413 at once (the rest of
// it is discarded); one that the connection's or the server's bound on bodies held at once
// cannot take is reset with REFUSED_STREAM (see http::ServerOptions); a stream whose fields pass 16
// KiB is reset. Answers go out with ":status", the handler's fields (lower case, without the
// connection-specific ones) and the whole body; HEAD and 204/304 send none. A handler that throws
// is answered 500.
//
// After an upgrade, the request that asked for it is stream 1 (answered over HTTP/2; its
// HTTP2-Settings are applied); a payload that is not base64url settings ends the connection.
// When the server drains, a GOAWAY is sent, the streams under way are answered and the
// connection ends.
//
// Time-outs (the server's idle and write time-outs, as HTTP/1.1 keeps them): a connection with
// no stream open for the idle time-out, or a stream whose request (header and body) has not
// arrived in full within it from its first header, is sent a GOAWAY (NO_ERROR) and closed. An
// answer that makes no progress for the write time-out, because the socket takes nothing or
// the peer's flow control window stays shut, closes the connection too. While more than 1 MiB
// of answers wait to be sent, new streams are refused with REFUSED_STREAM.
//
// A stream that closes before it is answered (RST_STREAM from the peer, or the peer gone)
// cancels its handler: terminal cancellation, so the handler is abandoned at its next wait
// point and nothing is answered. A peer may open a burst of 500 streams and then 250 a second;
// past that it is sent GOAWAY (ENHANCE_YOUR_CALM), its handlers are cancelled and the
// connection ends. Runs on the connection's
// own executor; nothing is shared between connections.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/server.hpp"

namespace kelvane::api {

boost::asio::awaitable<void> serve_h2c(http::Http2Connection connection);

}  // namespace kelvane::api
