// Response compression: gzip (zlib) or Brotli, chosen by the request's Accept-Encoding.
//
//   Handler h = wrap(site, {compression_layer()});
//
// The layer picks the coding with the highest weight that the client accepts ("*" stands for
// both; q=0 refuses one); on equal weight Brotli wins. It leaves alone answers that already carry
// a Content-Encoding, bodies of known size under 32 bytes, empty-status answers (1xx, 204, 304)
// and answers whose Content-Type begins with "application/grpc", "image/" (except
// "image/svg+xml") or "text/event-stream". Every answer gets "accept-encoding" in Vary.
// A compressed answer loses Content-Length and Accept-Ranges: whole bodies are compressed at
// once, streams chunk by chunk (sent chunked). Levels: zlib's default (6), Brotli quality 4,
// which compresses text about as well as gzip -9 at a fraction of the cost of Brotli's maximum.
//
// Stateless; the layer and its handlers may be used from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace kelvane::http {

enum class Coding { Gzip, Brotli };

// "gzip" or "br", as written in Content-Encoding.
std::string_view coding_name(Coding coding);

// The coding to use for a request's Accept-Encoding value, or nothing for identity.
std::optional<Coding> negotiate_coding(std::string_view accept_encoding);

// Compresses `input` whole.
Result<std::string> compress(Coding coding, std::string_view input);

Layer compression_layer();

}  // namespace kelvane::http
