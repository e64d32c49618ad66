/*
 * Serves a parsed JSON tree to a decoder one value at a time. The value due next sits in
 * `current_`; reading or skipping it empties that slot, and `next_key` or `next_element` refills
 * it from the innermost open container on `frames_`. A root given as a bare member list waits in
 * `root_members_` instead and reads as a map. Apart from `read_text`, the typed reads do no type
 * check, so a caller must `peek` first.
 */
#include "base/decode/value_input.hpp"

namespace kelvane::decode {

std::string describe(const json::Value& v, Dialect dialect) {
    switch (v.type()) {
        case json::Type::Null:
            return std::string(found_null(dialect));
        case json::Type::Bool:
            return found_bool(v.as_bool());
        case json::Type::Int:
            return found_integer(v.as_int());
        case json::Type::UInt:
            return found_unsigned(v.as_uint());
        case json::Type::Double:
            return found_float(v.as_double());
        case json::Type::String:
            return found_string(v.as_string());
        case json::Type::Array:
            return "sequence";
        case json::Type::Object:
            return "map";
    }
    return {};
}

Error ValueInput::error(std::string message) {
    Error e;
    e.message = std::move(message);
    e.location = location_;
    return e;
}

// Clearing the slot makes a value readable once: a second `peek` before the next key or element
// reports "no value to read".
const json::Value* ValueInput::take() {
    const json::Value* v = current_;
    current_ = nullptr;
    return v;
}

Result<Kind> ValueInput::peek() {
    if (root_members_) return Kind::Map;
    if (!current_) return std::unexpected(error("no value to read"));
    switch (current_->type()) {
        case json::Type::Null:
            return Kind::Null;
        case json::Type::Bool:
            return Kind::Bool;
        case json::Type::Int:
        case json::Type::UInt:
        case json::Type::Double:
            return Kind::Number;
        case json::Type::String:
            return Kind::String;
        case json::Type::Array:
            return Kind::Seq;
        case json::Type::Object:
            return Kind::Map;
    }
    return Kind::Null;
}

Result<void> ValueInput::read_null() {
    root_members_ = nullptr;
    take();
    return {};
}

Result<bool> ValueInput::read_bool() { return take()->as_bool(); }

// Keeps the stored integer or double form, so a large unsigned value is not rounded through a
// double.
Result<json::Number> ValueInput::read_number() {
    const json::Value* v = take();
    json::Number n{};
    if (v->is_int()) {
        n.kind = json::Number::Kind::Int;
        n.i = v->as_int();
    } else if (v->is_uint()) {
        n.kind = json::Number::Kind::UInt;
        n.u = v->as_uint();
    } else {
        n.kind = json::Number::Kind::Double;
        n.d = v->as_double();
    }
    return n;
}

Result<std::string_view> ValueInput::read_string() { return std::string_view(take()->as_string()); }

// A mismatch leaves `current_` in place, as only the successful path goes through `take`.
Result<std::string_view> ValueInput::read_text(std::string_view expected) {
    if (current_ && current_->is_string()) return read_string();
    return std::unexpected(invalid_type(expected));
}

Result<void> ValueInput::begin_map() {
    if (root_members_) {
        frames_.push_back(Frame{root_members_, nullptr, 0});
        root_members_ = nullptr;
        return {};
    }
    frames_.push_back(Frame{&take()->as_object(), nullptr, 0});
    return {};
}

// Returns an empty optional at the end and closes the map itself, so no call may follow for that
// map. With two members, calls one and two yield keys and the third finds 2 >= 2 and pops the
// frame.
Result<std::optional<std::string_view>> ValueInput::next_key(std::string_view) {
    Frame& f = frames_.back();
    const auto& members = *f.members;
    if (f.next >= members.size()) {
        frames_.pop_back();
        return std::optional<std::string_view>();
    }
    const auto& m = members[f.next++];
    current_ = &m.value;
    return std::optional<std::string_view>(m.key);
}

Result<void> ValueInput::begin_seq() {
    // The frame points into the tree, which must outlive the walk.
    frames_.push_back(Frame{nullptr, &take()->as_array(), 0});
    return {};
}

Result<bool> ValueInput::next_element() {
    Frame& f = frames_.back();
    const auto& items = *f.items;
    if (f.next >= items.size()) {
        frames_.pop_back();
        return false;
    }
    current_ = &items[f.next++];
    return true;
}

// Drops a whole subtree at once, since no frame was opened for it.
Result<void> ValueInput::skip() {
    root_members_ = nullptr;
    take();
    return {};
}

Result<json::Value> ValueInput::read_value() {
    if (root_members_) {
        // Copies the members into a new object, leaving the source tree untouched.
        json::Value v{json::Object(*root_members_)};
        root_members_ = nullptr;
        return v;
    }
    return *take();
}

}  // namespace kelvane::decode
