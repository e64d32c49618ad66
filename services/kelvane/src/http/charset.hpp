// Decoding of HTTP response bodies to UTF-8 text, after the WHATWG Encoding Standard.
//
// decode_body(bytes, content_type) does what a browser does with a fetched document:
//   1. a byte-order mark (UTF-8, UTF-16LE, UTF-16BE) decides the encoding and is dropped;
//   2. otherwise the "charset" parameter of the Content-Type value names it, looked up among the
//      Standard's labels (trimmed, ASCII case-insensitive);
//   3. otherwise, or when the header does not parse as a media type or the label is unknown,
//      UTF-8.
// Bytes that do not decode become U+FFFD; decoding never fails. Legacy encodings go through ICU's
// converters, except where ICU has none (iso-8859-16) or its table differs from the Standard's
// (koi8-u, windows-874, windows-1255, a lone 0x80 in gb18030 and Shift_JIS).
//
//   std::string text = http::decode_body(body, head.header("Content-Type").value_or(""));
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::http {

// The "charset" parameter of a Content-Type value, unquoted; nothing when the value does not
// parse as a media type or has no such parameter.
std::optional<std::string> charset_parameter(std::string_view content_type);

// The Standard's name of the encoding a label denotes ("latin1" -> "windows-1252"), or nothing
// for an unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// Decodes `body` (raw bytes) to valid UTF-8 as described above.
std::string decode_body(std::string_view body, std::string_view content_type);

// Decodes `body` in the named encoding (a name returned by encoding_for_label) with no BOM
// sniffing; U+FFFD for undecodable bytes.
std::string decode_as(std::string_view body, std::string_view encoding);

}  // namespace kelvane::http
