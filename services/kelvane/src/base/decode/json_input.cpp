/*
 * Adapts the pull reader json::Reader to the Input interface, so codecs can consume JSON text
 * without a tree. Each call forwards to the reader and passes a failure through convert, which
 * keeps the byte offset but no line or column. After a failure the caller runs locate on the error
 * to fill those in. Once the codec has succeeded, finish checks what follows the value. The
 * generic value reader is built on the same calls and does produce a tree.
 */
#include "base/decode/json_input.hpp"

namespace kelvane::decode {

namespace {
// Only the offset is recorded; line stays 0, which marks the position as not yet worked out.
Location location_of(const json::Reader&, std::size_t offset) {
    Location l;
    l.offset = offset;
    return l;
}
}  // namespace

void JsonInput::locate(Error& e) const {
    // Leaves alone an error that already has a line or never had an offset, so a second call
    // changes nothing.
    if (e.location.line != 0 || e.location.offset == Location::no_offset) return;
    auto p = reader_.position(e.location.offset);
    e.location.line = p.line;
    e.location.column = p.column;
}

Error JsonInput::convert(const json::ReadError& e) const {
    Error out;
    // Syntax and end-of-input keep their category; whatever else the reader reports counts as
    // Data.
    out.category = e.category == json::ErrorCategory::Syntax ? Category::Syntax
                   : e.category == json::ErrorCategory::Eof  ? Category::Eof
                                                             : Category::Data;
    out.message = e.message;
    out.location = location_of(reader_, e.offset);
    return out;
}

// The category stays at its default, Data; a codec that wants Syntax sets it afterwards. The
// position is the reader's current token, so codecs peek and call this before reading if they need
// the start of the value.
Error JsonInput::error(std::string message) {
    Error e;
    e.message = std::move(message);
    e.location = location_of(reader_, reader_.token_offset());
    return e;
}

Result<Kind> JsonInput::peek() {
    auto k = reader_.peek();
    if (!k) return std::unexpected(convert(k.error()));
    switch (*k) {
        case json::ValueKind::Null:
            return Kind::Null;
        case json::ValueKind::Bool:
            return Kind::Bool;
        case json::ValueKind::Number:
            return Kind::Number;
        case json::ValueKind::String:
            return Kind::String;
        case json::ValueKind::Array:
            return Kind::Seq;
        case json::ValueKind::Object:
            return Kind::Map;
    }
    return Kind::Null;
}

Result<void> JsonInput::read_null() {
    if (auto r = reader_.read_null(); !r) return std::unexpected(convert(r.error()));
    return {};
}

Result<bool> JsonInput::read_bool() {
    auto r = reader_.read_bool();
    if (!r) return std::unexpected(convert(r.error()));
    return *r;
}

Result<json::Number> JsonInput::read_number() {
    auto r = reader_.read_number();
    if (!r) return std::unexpected(convert(r.error()));
    return *r;
}

Result<std::string_view> JsonInput::read_string() {
    // Values and keys have separate buffers, so reading a string value does not overwrite the
    // buffer used for the key before it. The view returned must be copied before the next string
    // is read.
    auto r = reader_.read_string(value_buf_);
    if (!r) return std::unexpected(convert(r.error()));
    return *r;
}

Result<std::string_view> JsonInput::read_text(std::string_view expected) {
    // Peeking first lets a wrong type be reported in the caller's words. For 42 with "a string"
    // expected, the text is: invalid type: integer `42`, expected a string.
    auto k = peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::String) return std::unexpected(invalid_type(expected));
    return read_string();
}

Result<void> JsonInput::begin_map() {
    if (auto r = reader_.begin_object(); !r) return std::unexpected(convert(r.error()));
    return {};
}

// The expected wording is ignored, because a failure here carries the reader's own message. An
// empty optional means the object has ended, which is not an error.
Result<std::optional<std::string_view>> JsonInput::next_key(std::string_view) {
    auto r = reader_.next_key(key_buf_);
    if (!r) return std::unexpected(convert(r.error()));
    return *r;
}

Result<void> JsonInput::begin_seq() {
    if (auto r = reader_.begin_array(); !r) return std::unexpected(convert(r.error()));
    return {};
}

Result<bool> JsonInput::next_element() {
    auto r = reader_.next_element();
    if (!r) return std::unexpected(convert(r.error()));
    return *r;
}

Result<void> JsonInput::skip() {
    if (auto r = reader_.skip_value(); !r) return std::unexpected(convert(r.error()));
    return {};
}

Result<json::Value> JsonInput::read_value() { return read_value_at(0); }

// Recursion is bounded: every level opens a container, and the reader refuses one past its limit.
Result<json::Value> JsonInput::read_value_at(int depth) {
    auto kind = peek();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case Kind::Null: {
            if (auto r = read_null(); !r) return std::unexpected(r.error());
            return json::Value();
        }
        case Kind::Bool: {
            auto b = read_bool();
            if (!b) return std::unexpected(b.error());
            return json::Value(*b);
        }
        case Kind::Number: {
            auto n = read_number();
            if (!n) return std::unexpected(n.error());
            switch (n->kind) {
                case json::Number::Kind::Int:
                    // The casts give the constructor a fixed argument type, whichever built-in
                    // type the 64-bit aliases stand for on the platform.
                    return json::Value(static_cast<long long>(n->i));
                case json::Number::Kind::UInt:
                    return json::Value(static_cast<unsigned long long>(n->u));
                case json::Number::Kind::Double:
                    return json::Value(n->d);
            }
            return json::Value();
        }
        case Kind::String: {
            auto s = read_string();
            if (!s) return std::unexpected(s.error());
            // Copied, because the view lasts only until the next call on this input.
            return json::Value(std::string(*s));
        }
        case Kind::Seq: {
            if (auto r = begin_seq(); !r) return std::unexpected(r.error());
            json::Array items;
            items.reserve(4);  // most lists are short: spare the first regrowths
            while (true) {
                auto more = next_element();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                auto item = read_value_at(depth + 1);
                // A failure inside an item is passed up unchanged, without its index; the items
                // gathered so far are discarded.
                if (!item) return item;
                items.push_back(std::move(*item));
            }
            return json::Value(std::move(items));
        }
        case Kind::Map: {
            if (auto r = begin_map(); !r) return std::unexpected(r.error());
            json::Object members;
            members.reserve(4);
            while (true) {
                auto key = next_key({});
                if (!key) return std::unexpected(key.error());
                if (!*key) break;
                // The key must be copied before the value is read, since a nested object refills
                // key_buf_. In {"a":{"b":1}}, reading b would otherwise disturb the view of a.
                std::string k(**key);
                auto v = read_value_at(depth + 1);
                if (!v) return v;
                // Members are appended in document order with no check for equal names, so
                // {"a":1,"a":2} gives two members.
                members.push_back(json::Member{std::move(k), std::move(*v)});
            }
            return json::Value(std::move(members));
        }
    }
    return json::Value();
}

// Meant to run once the top-level value has been fully read, as from_json_text does; after a
// failed read it would be checking from the middle of a value.
Result<void> JsonInput::finish() {
    if (auto r = reader_.finish(); !r) return std::unexpected(convert(r.error()));
    return {};
}

}  // namespace kelvane::decode
