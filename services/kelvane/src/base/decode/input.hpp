// decode::Input: the one interface that every record reader runs over.
//
// Three implementations: JSON text (a pull reader straight over the bytes), a YAML document
// (libyaml events built into a node tree with marks, styles and tags) and a generic value
// (json::Value: the leftover entries of a flattened record). Codecs (decode/record.hpp) are
// written once against this interface; the differences between the formats live here:
//
// - `read_text` is the rule for a text field: JSON and generic values take a string only; YAML
//   takes any scalar by its text (a plain 42 gives "42", ~ gives "~").
// - `peek` resolves a plain YAML scalar by the YAML 1.2 core schema (null, bool, int, float,
//   else string); a quoted YAML scalar is always a string.
// - `empty_plain` is true for a YAML value written as nothing: a required record, map or list
//   reads it as empty, an optional one as absent (it also peeks as Null).
// - `source()` tells the codecs which notation they read (JSON's array form of records, the
//   enumeration notations); `dialect()` picks the null wording of messages.
//
// Protocol: `peek` the next value, then read it with the matching call, or `skip` it. An object
// is `begin_map` then `next_key` until it returns nullopt; an array `begin_seq` then
// `next_element` until false. Views returned stay valid until the next call.
// `error(msg)` makes an Error located at the last value, key or closing bracket looked at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/decode/error.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"

namespace kelvane::decode {

enum class Kind { Null, Bool, Number, String, Seq, Map };

enum class Source { Json, Yaml, Value };

class Input {
public:
    virtual ~Input() = default;

    virtual Source source() const = 0;
    virtual Dialect dialect() const = 0;

    virtual Result<Kind> peek() = 0;
    virtual bool empty_plain() { return false; }
    // YAML: the tag of the next node as written ("!always"), else empty. After `peek`.
    virtual std::string_view tag() { return {}; }

    virtual Result<void> read_null() = 0;
    virtual Result<bool> read_bool() = 0;
    virtual Result<json::Number> read_number() = 0;
    virtual Result<std::string_view> read_string() = 0;
    // The text-field rule above; anything else fails with invalid type, expected `expected`.
    virtual Result<std::string_view> read_text(std::string_view expected) = 0;

    virtual Result<void> begin_map() = 0;
    // A YAML key that is no scalar fails with invalid type, expected `key_expected`.
    virtual Result<std::optional<std::string_view>> next_key(std::string_view key_expected) = 0;
    virtual Result<void> begin_seq() = 0;
    virtual Result<bool> next_element() = 0;

    virtual Result<void> skip() = 0;
    // The next value as a generic value (YAML scalars resolved as `peek` does).
    virtual Result<json::Value> read_value() = 0;

    virtual Error error(std::string message) = 0;

    // "invalid type: {found}, expected {expected}" for the next value (may consume it).
    Error invalid_type(std::string_view expected);
    // {found} of the next value (may consume it).
    Result<std::string> describe_next();
};

}  // namespace kelvane::decode
