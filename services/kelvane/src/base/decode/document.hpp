// decode/document.hpp: reading a whole document into a record, and writing one.
//
//   auto m = decode::from_json_text<Manifest>(text);   // manifest text tried as JSON
//   if (!m) log(m.error().message);                     // "missing field `version` at line 1 column 2"
//   auto b = decode::from_api_body<Manifest>(body);     // + b.error().path ("services.web.port")
//                                                       //   and b.error().category (syntax/eof/data)
//   auto y = decode::from_yaml<Manifest>(text);         // exactly one YAML document
//   std::string out = decode::to_json(marker, json::Style::Pretty);
//
// JSON readers (text, stored bytes, API body) share every rule: the whole input is one JSON
// value with only whitespace after it ("trailing characters"), strings must be valid UTF-8
// ("invalid unicode code point"), nesting is limited to 127 levels (128 in an API body, the
// bound the API's readers keep to). The message is the bare
// message followed by " at line L column C". They differ only in what their callers use: the
// API body reader's callers take `path` and `category` too.
//
// The YAML reader takes a stream that holds exactly one document: none gives "EOF while parsing
// a value", a second one "deserializing from YAML containing more than one document is not
// supported" (checked only after the first was read successfully). Its messages carry the key
// path and the position: "services.web: missing field `label` at line 3 column 5". A syntax error
// of the parser is reported with the parser's text, unless reading met an error before it.
//
// Writers: compact or pretty (json::Writer), keys in declared order.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/decode/json_input.hpp"
#include "base/decode/record.hpp"
#include "base/decode/yaml_input.hpp"
#include "base/json/writer.hpp"
#include "base/yaml/reader.hpp"

namespace kelvane::decode {

struct ReadError {
    Category category = Category::Data;
    std::string message;  // the reader's whole text, as users see it
    std::string path;     // key path to the failing value ("" at the document root)
    Location location;    // 0/0 when the message has none
    std::string bare;     // the message without position and path
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// The JSON readers' text: bare + " at line L column C".
ReadError json_failure(const Error& e);
// The YAML reader's text: "path: " (when not at the root) + bare + " at line L column C".
ReadError yaml_failure(const Error& e);

// The most objects and arrays open at once in a REST API request body.
inline constexpr int kApiBodyDepth = 128;

template <typename T>
ReadResult<T> from_json_text(std::string_view text, int depth_limit = json::Reader::max_depth) {
    JsonInput in(text, depth_limit);
    T out{};
    auto r = Codec<T>::read(in, out);
    if (r) r = in.finish();
    if (!r) {
        in.locate(r.error());
        return std::unexpected(json_failure(r.error()));
    }
    return out;
}

// Stored bytes (the state database): the same rules over a byte string.
template <typename T>
ReadResult<T> from_json_bytes(std::span<const std::byte> bytes) {
    return from_json_text<T>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
template <typename T>
ReadResult<T> from_json_bytes(std::string_view bytes) {
    return from_json_text<T>(bytes);
}

// A REST API request body: the same rules; the error's `path` and `category` are for the API.
template <typename T>
ReadResult<T> from_api_body(std::string_view body) {
    return from_json_text<T>(body, kApiBodyDepth);
}

// A generic value read as T (for example a stored json::Value); messages without position.
template <typename T>
ReadResult<T> from_value(const json::Value& v, Dialect dialect = Dialect::Json) {
    ValueInput in(v, dialect, Location{});
    T out{};
    if (auto r = Codec<T>::read(in, out); !r) return std::unexpected(json_failure(r.error()));
    return out;
}

// The stream-level checks of the YAML reader, before and after the first document is read.
std::optional<ReadError> yaml_stream_before(const yaml::Stream& s);
std::optional<ReadError> yaml_stream_after(const yaml::Stream& s);

template <typename T>
ReadResult<T> from_yaml(std::string_view text) {
    yaml::Stream s = yaml::load(text);
    if (auto e = yaml_stream_before(s)) return std::unexpected(std::move(*e));
    YamlInput in(*s.document);
    T out{};
    if (auto r = Codec<T>::read(in, out); !r) return std::unexpected(yaml_failure(r.error()));
    if (auto e = yaml_stream_after(s)) return std::unexpected(std::move(*e));
    return out;
}

template <typename T>
std::string to_json(const T& v, json::Style style = json::Style::Compact) {
    json::Writer w(style);
    Codec<T>::write(w, v);
    return std::move(w).take();
}

// Appends v to a writer (inside a larger document).
template <typename T>
void write_json(json::Writer& w, const T& v) {
    Codec<T>::write(w, v);
}

}  // namespace kelvane::decode
