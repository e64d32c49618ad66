// api/middleware: the layers the API server wraps around its router, in the order a request
// meets them (api/server lists them too).
//
//   http::Handler app = api::with_layers(router, {origins, true, std::nullopt, 30s});
//
// All of them run in one coroutine around the inner handler: each check before it, the tracing
// lines and the CORS fields after it, so a request pays for one frame, not one per layer.
//
// - loopback Host (also alone, as loopback_host_layer): a request whose Host (":authority" in HTTP/2) is not a loopback name,
//   127.0.0.1, localhost or [::1] (any case, with or without ":port"), or that has no Host at
//   all, is answered 421 with an empty body. A page on another site that renamed its own
//   address to 127.0.0.1 (DNS rebinding) still sends its own name as Host. A request with two
//   Host fields, or whose Host port is a number above 65535, is answered 400 (empty body).
// - foreign Origin: a request other than GET, HEAD or OPTIONS whose Origin is present and
//   not one of the allowed origins is answered 403 with an empty body; without Origin it
//   passes (programs that are not browsers send none). A browser sends a cross-site form post
//   without asking first; this keeps such a post from acting even though its answer is never
//   readable.
// - CORS: every OPTIONS request is a preflight answered here: 200, empty body,
//   access-control-allow-origin (only for an allowed origin), -allow-methods "GET,POST,DELETE",
//   -allow-headers "content-type,authorization", -max-age "3600" and the Vary field. Other
//   requests pass; their answer gets the allow-origin field (allowed origin only) and the Vary
//   field, beside any Vary the inner layers set.
// - tracing (when `tracing`): DEBUG "started processing request" and "finished processing
//   request", ERROR "response failed" for a 5xx answer, target kelvane::api::middleware, with
//   the fields method, path (without the query) and, when finished, status and latency_ms.
//   Nothing else of the request (query, headers, body) is logged: they may hold secrets. The
//   fields are made only for a line that the level filter lets through.
// - API key (when `api_key` is set): see api/auth; 401 with an empty body.
// - time-out (also alone, as timeout_layer): an answer not ready within `request_timeout` is
//   replaced by 408 with an empty body; the inner work is abandoned at its wait point. On a
//   connection that bounds its handler itself (http::HandlerDeadline, HTTP/1.1) the bound is
//   that connection's deadline; otherwise a timer beside the work (async::with_timeout).
//
// The allowed origins come from parse_cors_origins: the list split at ",", each piece trimmed
// of spaces and tabs; pieces that are not valid header values (bytes 0-8, 10-31, 127) are
// dropped, and so is "*": an origin list is exact, never a wildcard. Origins compare byte for
// byte. Layers hold only immutable shared data and may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace kelvane::api {

using Origins = std::shared_ptr<const std::vector<std::string>>;

Origins parse_cors_origins(const std::optional<std::string>& text);

// True for 127.0.0.1, localhost and [::1], each optionally followed by ":" and a port number
// (1 to 5 digits, at most 65535).
bool is_loopback_host(std::string_view host);

struct ApiLayers {
    Origins origins;
    bool tracing = true;
    std::optional<std::string> api_key;
    std::chrono::milliseconds request_timeout{30000};
};

// `inner` behind every layer above.
http::Handler with_layers(http::Handler inner, ApiLayers layers);

http::Layer timeout_layer(std::chrono::milliseconds limit);

// The loopback Host check alone, for the other servers of ours that answer on loopback (the
// desktop's inspector).
http::Layer loopback_host_layer();

}  // namespace kelvane::api
