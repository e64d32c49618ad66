/*
 * Collects the keys of a JSON Schema in call order and sorts them when the value is built. The
 * static factories start a Schema with its first key, the chained calls add to `members_` through
 * set(), and build() passes a copy to canonical(). canonical() first goes down into nested
 * schemas, then sorts the keys of its own level by the table that order_of() picks and the
 * positions that rank() finds there. Callers may therefore chain in whatever order suits them,
 * except that `required` lists its names as they were added.
 */
#include "base/openapi/schema.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace kelvane::openapi {

namespace {

using Order = std::span<const std::string_view>;

// A key's index in its table is its sort position, so moving an entry changes the written
// document. Keep the array size equal to the number of entries: a larger size would compile and
// pad the table with empty names. The tables have static storage, which lets an Order span be
// returned and captured by value.
constexpr std::array<std::string_view, 28> object_order{"type",
                                                        "title",
                                                        "format",
                                                        "description",
                                                        "default",
                                                        "enum",
                                                        "required",
                                                        "properties",
                                                        "additionalProperties",
                                                        "propertyNames",
                                                        "deprecated",
                                                        "example",
                                                        "examples",
                                                        "writeOnly",
                                                        "readOnly",
                                                        "xml",
                                                        "multipleOf",
                                                        "maximum",
                                                        "minimum",
                                                        "exclusiveMaximum",
                                                        "exclusiveMinimum",
                                                        "maxLength",
                                                        "minLength",
                                                        "pattern",
                                                        "maxProperties",
                                                        "minProperties",
                                                        "contentEncoding",
                                                        "contentMediaType"};

// `items` stands at index 2 here, ahead of `description` at 4. Keys that this table lacks, such as
// `format` or `minimum`, are still written, after the listed ones.
constexpr std::array<std::string_view, 15> array_order{
    "type",       "title",       "items",    "prefixItems",     "description",
    "deprecated", "example",     "examples", "default",         "maxItems",
    "minItems",   "uniqueItems", "xml",      "contentEncoding", "contentMediaType"};

constexpr std::array<std::string_view, 9> composite_order{
    "oneOf",   "allOf",   "type",     "title",        "description",
    "default", "example", "examples", "discriminator"};

constexpr std::array<std::string_view, 3> ref_order{"$ref", "description", "summary"};

// `type` may be one name or a list of names. After nullable() an array schema has
// ["array","null"], and it must still get the array order, so the list is searched too. A `type`
// of another JSON kind counts as no array.
bool names_array(const json::Value& type) {
    if (type.is_string()) return type.as_string() == "array";
    if (!type.is_array()) return false;
    return std::ranges::any_of(type.as_array(), [](const json::Value& t) {
        return t.is_string() && t.as_string() == "array";
    });
}

// The tests run from the most specific to the most general. `$ref` wins even with a `description`
// beside it, and a `oneOf` or `allOf` wins over a `type` in the same schema. A schema with none of
// these keys, even an empty one, falls through to the object order.
Order order_of(const json::Value& schema) {
    if (schema.find("$ref")) return ref_order;
    if (schema.find("oneOf") || schema.find("allOf")) return composite_order;
    if (const json::Value* type = schema.find("type"); type && names_array(*type))
        return array_order;
    return object_order;
}

// Keys outside the order keep their relative place after the known ones.
std::size_t rank(Order order, std::string_view key) {
    // find() gives the end for an unknown key, so its rank is the table's size: 3 for a key that
    // ref_order lacks, where `$ref` has 0. Unknown keys thus share one rank, and it takes the
    // stable sort in canonical() to keep their relative order.
    auto it = std::ranges::find(order, key);
    return static_cast<std::size_t>(it - order.begin());
}

// Reorders the keys inside the members of a list but leaves the members where they are, since the
// position in `prefixItems` has a meaning and `oneOf` keeps its call order.
void canonical_members(json::Value& list) {
    if (!list.is_array()) return;
    for (json::Value& member : list.as_array()) member = canonical(std::move(member));
}

}  // namespace

// Recursive; a value that is not an object comes back as it is, which covers an
// `additionalProperties` of true or false. Values under other keys, such as `default`, `example`
// and `enum`, are data rather than schemas, so the keys inside them are left alone.
json::Value canonical(json::Value schema) {
    if (!schema.is_object()) return schema;
    Order order = order_of(schema);
    json::Object& members = schema.as_object();
    for (json::Member& m : members) {
        // The keys in here are property names, not schema keywords, so they are sorted by name and
        // not by rank. Going straight to the values also keeps a property that happens to be
        // called "items" from being taken for the keyword.
        if (m.key == "properties" && m.value.is_object()) {
            json::Object& props = m.value.as_object();
            for (json::Member& p : props) p.value = canonical(std::move(p.value));
            std::ranges::stable_sort(props, {}, &json::Member::key);
        } else if (m.key == "items" || m.key == "additionalProperties" ||
                   m.key == "propertyNames") {
            m.value = canonical(std::move(m.value));
        } else if (m.key == "oneOf" || m.key == "allOf" || m.key == "prefixItems") {
            canonical_members(m.value);
        }
    }
    // Ranks depend on the keys alone, so sorting after the loop gives the same order as before it,
    // while the loop's references into `members` are not disturbed by moving elements.
    std::ranges::stable_sort(members, {},
                             [order](const json::Member& m) { return rank(order, m.key); });
    return schema;
}

std::string lines(std::initializer_list<std::string_view> text) {
    std::string out;
    // A flag rather than a test for empty `out`: an empty first line must still be followed by its
    // line feed, so {"", "a"} gives "\na". An empty list gives an empty text.
    bool first = true;
    for (std::string_view line : text) {
        if (!first) out.push_back('\n');
        out.append(line);
        first = false;
    }
    return out;
}

Schema Schema::object() { return Schema().set("type", "object"); }
Schema Schema::string() { return Schema().set("type", "string"); }
Schema Schema::integer() { return Schema().set("type", "integer"); }
Schema Schema::number() { return Schema().set("type", "number"); }
Schema Schema::boolean() { return Schema().set("type", "boolean"); }
Schema Schema::null() { return Schema().set("type", "null"); }

Schema Schema::array(json::Value items) {
    return Schema().set("type", "array").set("items", std::move(items));
}

Schema Schema::string_enum(std::initializer_list<std::string_view> values) {
    json::Array words;
    for (std::string_view v : values) words.emplace_back(v);
    return Schema().set("type", "string").set("enum", std::move(words));
}

// Built from object(), so the result is sorted by the object table, which knows both keys set
// here.
Schema Schema::map_of(json::Value values) {
    return object().additional_properties(std::move(values)).property_names(string());
}

Schema Schema::ref(std::string_view component) {
    std::string target(component_prefix);
    target.append(component);
    return Schema().set("$ref", std::move(target));
}

// The description goes on the reference inside the list, so the outer schema has `oneOf` as its
// sole key. Both members are converted to json::Value here, which already builds them in canonical
// order.
Schema Schema::nullable_ref(std::string_view component, std::string_view description) {
    return one_of({null(), ref(component).describe(description)});
}

Schema Schema::one_of(std::vector<json::Value> members) {
    return Schema().set("oneOf", json::Array(std::move(members)));
}

Schema Schema::all_of(std::vector<json::Value> members) {
    return Schema().set("allOf", json::Array(std::move(members)));
}

// Acts on a `type` that is a single string. Without a `type`, as in a reference or one-of, or when
// it is already a list, nothing changes, so a second call has no effect.
Schema& Schema::nullable() {
    if (json::Value* type = find("type"); type && type->is_string()) {
        *type = json::Array{std::move(type->as_string()), "null"};
    }
    return *this;
}

Schema& Schema::format(std::string_view f) { return set("format", f); }
Schema& Schema::describe(std::string_view text) { return set("description", text); }
Schema& Schema::minimum(std::int64_t m) { return set("minimum", static_cast<long long>(m)); }

Schema& Schema::property(std::string_view name, json::Value schema) {
    json::Value* props = find("properties");
    // find() has just returned null, so set() is sure to append and back() is the new member. If
    // set() ever placed new keys elsewhere, this and the same step in required_property() would
    // write into the wrong value.
    if (!props) props = &set("properties", json::Object{}).members_.back().value;
    props->push_back(std::string(name), std::move(schema));
    return *this;
}

Schema& Schema::required_property(std::string_view name, json::Value schema) {
    property(name, std::move(schema));
    // Looked up after property() has run, because that call may append `properties` to `members_`
    // and a pointer taken earlier might not survive it.
    json::Value* required = find("required");
    if (!required) required = &set("required", json::Array{}).members_.back().value;
    required->push_back(json::Value(name));
    return *this;
}

Schema& Schema::tag(std::string_view key, std::string_view value) {
    return required_property(key, string_enum({value}));
}

Schema& Schema::additional_properties(json::Value schema) {
    return set("additionalProperties", std::move(schema));
}

Schema& Schema::property_names(json::Value schema) {
    return set("propertyNames", std::move(schema));
}

// Sorts a copy, so the builder keeps its call order and can be extended and built again.
json::Value Schema::build() const { return canonical(json::Value(members_)); }

// Replaces the value of a key already present, so the last call wins: describe("a") followed by
// describe("b") leaves one `description`, "b". This keeps the keys of `members_` unique, which
// find() relies on when it stops at the first match.
Schema& Schema::set(std::string_view key, json::Value v) {
    if (json::Value* existing = find(key)) {
        *existing = std::move(v);
    } else {
        members_.push_back({std::string(key), std::move(v)});
    }
    return *this;
}

// The pointer leads into `members_`; use it before another key is appended.
json::Value* Schema::find(std::string_view key) {
    for (json::Member& m : members_) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

}  // namespace kelvane::openapi
