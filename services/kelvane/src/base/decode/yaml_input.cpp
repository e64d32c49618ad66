/*
 * Reads a parsed YAML document as a pull-style input by walking its flat node table, where a
 * node's subtree follows it directly and `size` gives the distance to the next sibling. One
 * cursor, `current_`, names the value to be read next; reading consumes it, and `next_key` or
 * `next_element` places it again. Open containers sit on a frame stack, so a caller must drain
 * each one before going on with its parent. `last_` trails the cursor and supplies error
 * positions, while `read_value` leaves the cursor behind and builds a whole subtree recursively.
 */
#include "base/decode/yaml_input.hpp"

#include <algorithm>

namespace kelvane::decode {

namespace {
constexpr std::string_view str_tag = "tag:yaml.org,2002:str";
}

// `doc` is held by reference and must outlive this object. An empty document starts with no
// cursor, which `current` turns into a syntax error. The budgets scale with the input: 50 nodes
// still get the floor of 10,000, while 200 nodes get 20,000.
YamlInput::YamlInput(const yaml::Document& doc)
    : doc_(doc),
      current_(doc.nodes.empty() ? none : 0),
      budget_(std::max<std::uint64_t>(10'000, 100 * doc.nodes.size())),
      byte_budget_(std::max<std::uint64_t>(1 << 20, 100 * std::uint64_t{doc.source_size})) {
    if (!doc.nodes.empty()) last_ = doc.nodes[0].mark;
    // Running totals with one extra leading entry: text lengths 3, 0, 5 give 0, 3, 3, 8, so nodes
    // 1 and 2 together hold 8 - 3 = 5 bytes.
    text_before_.reserve(doc.nodes.size() + 1);
    text_before_.push_back(0);
    for (const auto& n : doc.nodes) text_before_.push_back(text_before_.back() + n.text_len);
}

Error YamlInput::error(std::string message) {
    Error e;
    e.message = std::move(message);
    e.location = Location{last_.line, last_.column};
    return e;
}

Error YamlInput::syntax_error() const {
    Error e;
    e.category = Category::Syntax;
    e.message = doc_.error ? doc_.error->message : "EOF while parsing a value";
    return e;
}

// Follows aliases to a real node and charges the target's whole subtree on every pass, so a target
// used ten times is paid for ten times. The charge comes before any of it is read.
Result<std::uint32_t> YamlInput::resolve(std::uint32_t index) {
    while (doc_.nodes[index].kind == yaml::NodeKind::Alias) {
        const auto& alias = doc_.nodes[index];
        index = alias.target;
        const std::uint32_t size = doc_.nodes[index].size;
        expanded_ += size;
        expanded_bytes_ += text_before_[index + size] - text_before_[index];
        if (expanded_ > budget_ || expanded_bytes_ > byte_budget_) {
            // Points the error at the alias that went over the limit, not at the node it refers
            // to.
            last_ = alias.mark;
            return std::unexpected(error("repetition limit exceeded"));
        }
    }
    return index;
}

Result<std::uint32_t> YamlInput::current() {
    if (current_ == none) {
        if (doc_.nodes.empty()) return std::unexpected(syntax_error());
        return std::unexpected(error("no value to read"));
    }
    // Taken before resolving, so errors about an aliased value are located where the alias is
    // used.
    last_ = doc_.nodes[current_].mark;
    auto r = resolve(current_);
    if (!r) return r;
    // Storing the resolved index keeps a peek followed by a read from charging the same alias
    // twice.
    current_ = *r;
    return *r;
}

yaml::Resolved YamlInput::scalar_value(const yaml::Node& n) const {
    // Quoted and str-tagged scalars skip plain resolution, so a quoted 8080 never becomes a
    // number.
    if (!n.plain || doc_.tag(n) == str_tag) return yaml::Resolved{};
    return yaml::resolve_plain(doc_.text(n));
}

Result<Kind> YamlInput::peek() {
    auto i = current();
    if (!i) return std::unexpected(i.error());
    const auto& n = doc_.nodes[*i];
    switch (n.kind) {
        case yaml::NodeKind::Sequence:
            return Kind::Seq;
        case yaml::NodeKind::Mapping:
            return Kind::Map;
        default:
            break;
    }
    switch (scalar_value(n).kind) {
        case yaml::Plain::Null:
            return Kind::Null;
        case yaml::Plain::Bool:
            return Kind::Bool;
        case yaml::Plain::Int:
        case yaml::Plain::UInt:
        case yaml::Plain::Float:
            return Kind::Number;
        case yaml::Plain::String:
            return Kind::String;
    }
    return Kind::String;
}

bool YamlInput::empty_plain() {
    auto i = current();
    // The error is not lost: the cursor stays put, so the next read that calls `current` fails as
    // well.
    if (!i) return false;
    const auto& n = doc_.nodes[*i];
    return n.kind == yaml::NodeKind::Scalar && n.plain && n.text_len == 0 && n.tag_len == 0;
}

std::string_view YamlInput::tag() {
    auto i = current();
    if (!i) return {};
    return doc_.tag(doc_.nodes[*i]);
}

// Consumes the value without looking at it; the caller must already know from `peek` that it is
// null.
Result<void> YamlInput::read_null() {
    current_ = none;
    return {};
}

Result<bool> YamlInput::read_bool() {
    auto i = current();
    if (!i) return std::unexpected(i.error());
    current_ = none;
    return scalar_value(doc_.nodes[*i]).b;
}

Result<json::Number> YamlInput::read_number() {
    auto i = current();
    if (!i) return std::unexpected(i.error());
    current_ = none;
    auto v = scalar_value(doc_.nodes[*i]);
    json::Number n{};
    switch (v.kind) {
        case yaml::Plain::Int:
            n.kind = json::Number::Kind::Int;
            n.i = v.i;
            break;
        case yaml::Plain::UInt:
            n.kind = json::Number::Kind::UInt;
            n.u = v.u;
            break;
        // The kind is not verified here, and whatever is neither Int nor UInt is returned as a
        // double, so call this only after `peek` reported a number.
        default:
            n.kind = json::Number::Kind::Double;
            n.d = v.d;
    }
    return n;
}

Result<std::string_view> YamlInput::read_string() {
    auto i = current();
    if (!i) return std::unexpected(i.error());
    current_ = none;
    return doc_.text(doc_.nodes[*i]);
}

Result<std::string_view> YamlInput::read_text(std::string_view expected) {
    auto i = current();
    if (!i) return std::unexpected(i.error());
    if (doc_.nodes[*i].kind != yaml::NodeKind::Scalar) {
        return std::unexpected(invalid_type(expected));
    }
    // The scalar is passed on by its text whatever it would resolve to, so a plain 8080 gives
    // "8080".
    return read_string();
}

Result<void> YamlInput::open() {
    auto i = current();
    if (!i) return std::unexpected(i.error());
    // With `max_depth` containers already open, one more is refused, even an empty one.
    if (static_cast<int>(frames_.size()) >= yaml::max_depth) {
        Error e = error("recursion limit exceeded");
        return std::unexpected(std::move(e));
    }
    const auto& n = doc_.nodes[*i];
    // The children span the indexes after the node: a container at 4 with size 5 has children in 5
    // to 8 and ends at 9. For an alias this is the target's range; the parent's frame has already
    // moved past the alias, so leaving returns to the right place.
    frames_.push_back(Frame{*i, *i + 1, *i + n.size});
    current_ = none;
    return {};
}

Result<void> YamlInput::begin_map() { return open(); }
Result<void> YamlInput::begin_seq() { return open(); }

// Needs an open frame. Truncation is checked only once the children run out, so entries before the
// cut are still delivered and their own errors come first.
Result<bool> YamlInput::leave_if_done() {
    const Frame& f = frames_.back();
    if (f.next < f.end) return false;
    const auto& container = doc_.nodes[f.node];
    if (container.truncated) return std::unexpected(syntax_error());
    // Checks made after the container ends, such as for a missing field, are then located at its
    // start rather than at its last child.
    last_ = container.mark;
    frames_.pop_back();
    return true;
}

Result<std::optional<std::string_view>> YamlInput::next_key(std::string_view key_expected) {
    auto done = leave_if_done();
    if (!done) return std::unexpected(done.error());
    if (*done) return std::optional<std::string_view>();
    Frame& f = frames_.back();
    const std::uint32_t key = f.next;
    const std::uint32_t value = key + doc_.nodes[key].size;
    if (value >= f.end) return std::unexpected(syntax_error());  // cut between key and value
    // The frame moves past the whole entry before anything is read: a key at 5 with size 1 and a
    // value at 6 with size 3 make the next key 9. This is why `skip` only has to clear the cursor.
    f.next = value + doc_.nodes[value].size;
    // The key briefly becomes the cursor so that an aliased key is resolved and `last_` takes the
    // key's mark.
    current_ = key;
    auto k = current();
    if (!k) return std::unexpected(k.error());
    const auto& kn = doc_.nodes[*k];
    if (kn.kind != yaml::NodeKind::Scalar) return std::unexpected(invalid_type(key_expected));
    // `last_` still holds the key's mark, so an error raised before the value is read points at
    // the key.
    current_ = value;
    return std::optional<std::string_view>(doc_.text(kn));
}

Result<bool> YamlInput::next_element() {
    auto done = leave_if_done();
    if (!done) return std::unexpected(done.error());
    if (*done) return false;
    Frame& f = frames_.back();
    current_ = f.next;
    f.next += doc_.nodes[f.next].size;
    return true;
}

Result<void> YamlInput::skip() {
    current_ = none;
    return {};
}

Result<json::Value> YamlInput::read_value() {
    auto i = current();
    if (!i) return std::unexpected(i.error());
    current_ = none;
    // Starting from the number of open frames makes streamed and recursive nesting share one depth
    // limit.
    return value_at(*i, frames_.size());
}

// Recursion is bounded by the depth limit, aliases included.
Result<json::Value> YamlInput::value_at(std::uint32_t index, std::size_t depth) {
    last_ = doc_.nodes[index].mark;
    auto r = resolve(index);
    if (!r) return std::unexpected(r.error());
    const auto& n = doc_.nodes[*r];
    if (n.kind == yaml::NodeKind::Scalar) {
        auto v = scalar_value(n);
        switch (v.kind) {
            case yaml::Plain::Null:
                return json::Value();
            case yaml::Plain::Bool:
                return json::Value(v.b);
            case yaml::Plain::Int:
                return json::Value(static_cast<long long>(v.i));
            case yaml::Plain::UInt:
                return json::Value(static_cast<unsigned long long>(v.u));
            case yaml::Plain::Float:
                return json::Value(v.d);
            case yaml::Plain::String:
                return json::Value(std::string(doc_.text(n)));
        }
    }
    // Comes after the scalar cases, so a scalar may sit at the limit but a container may not,
    // matching `open`.
    if (depth >= static_cast<std::size_t>(yaml::max_depth)) {
        return std::unexpected(error("recursion limit exceeded"));
    }
    const std::uint32_t end = *r + n.size;
    std::uint32_t next = *r + 1;
    if (n.kind == yaml::NodeKind::Sequence) {
        json::Array items;
        while (next < end) {
            auto item = value_at(next, depth + 1);
            if (!item) return item;
            items.push_back(std::move(*item));
            // Steps by the size of the node in this range, not by that of an alias target, which
            // lies elsewhere in the table.
            next += doc_.nodes[next].size;
        }
        if (n.truncated) return std::unexpected(syntax_error());
        return json::Value(std::move(items));
    }
    json::Object members;
    while (next < end) {
        const std::uint32_t value = next + doc_.nodes[next].size;
        // A key whose value would lie outside the mapping means the input was cut between the two.
        if (value >= end) return std::unexpected(syntax_error());
        auto key = value_at(next, depth + 1);
        if (!key) return key;
        std::string k;
        if (key->is_string()) {
            k = std::move(key->as_string());
        } else if (!key->is_array() && !key->is_object()) {
            auto kr = resolve(next);
            if (!kr) return std::unexpected(kr.error());
            // Null, boolean and number keys keep their spelling: a key written 1.50 becomes
            // "1.50", not a reformatted number. Resolving first takes the text from an alias's
            // target.
            k = std::string(doc_.text(doc_.nodes[*kr]));
        } else {
            // Building the key moved `last_` to nodes inside it, so it is set back to the key
            // itself.
            last_ = doc_.nodes[next].mark;
            return std::unexpected(
                error(decode::invalid_type(key->is_array() ? "sequence" : "map", "a string")));
        }
        auto v = value_at(value, depth + 1);
        if (!v) return v;
        // Entries are appended in document order, and a repeated key is added again rather than
        // replacing the earlier one.
        members.push_back(json::Member{std::move(k), std::move(*v)});
        next = value + doc_.nodes[value].size;
    }
    if (n.truncated) return std::unexpected(syntax_error());
    return json::Value(std::move(members));
}

}  // namespace kelvane::decode
