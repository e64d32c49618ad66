/*
 * Turns a codec's Error, or a fault found in a YAML stream, into the ReadError that callers
 * receive. Codec failures get their position added to the text, and YAML ones the key path as
 * well; stream faults carry neither. from_yaml runs the two stream checks on either side of the
 * codec's read.
 */
#include "base/decode/document.hpp"

#include <fmt/format.h>

namespace kelvane::decode {

namespace {
std::string with_location(const Error& e) {
    if (e.location.line == 0) return e.message;
    return fmt::format("{} at line {} column {}", e.message, e.location.line, e.location.column);
}
}  // namespace

ReadError json_failure(const Error& e) {
    return ReadError{e.category, with_location(e), e.path_text(), e.location, e.message};
}

ReadError yaml_failure(const Error& e) {
    std::string path = e.path_text();
    std::string text = with_location(e);
    if (!path.empty()) text = path + ": " + text;
    return ReadError{e.category, std::move(text), std::move(path), e.location, e.message};
}

namespace {
ReadError plain(Category c, std::string text) { return ReadError{c, text, {}, {}, text}; }
}  // namespace

// A nullopt result means s.document is set, which from_yaml relies on when it dereferences it.
std::optional<ReadError> yaml_stream_before(const yaml::Stream& s) {
    if (s.error_before) return plain(Category::Syntax, s.error_before->message);
    if (!s.document) return plain(Category::Eof, "EOF while parsing a value");
    return std::nullopt;
}

std::optional<ReadError> yaml_stream_after(const yaml::Stream& s) {
    if (s.document && s.document->error) return plain(Category::Syntax, s.document->error->message);
    if (s.second_document) {
        return plain(Category::Data,
                     "deserializing from YAML containing more than one document is not supported");
    }
    if (s.error_after) return plain(Category::Syntax, s.error_after->message);
    return std::nullopt;
}

}  // namespace kelvane::decode
