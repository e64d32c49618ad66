// openapi::Schema: builds one JSON Schema value of the API document, with its keys in the
// document's canonical order whatever the order of the calls.
//
//   json::Value port = openapi::Schema::integer().nullable().format("int32").minimum(0)
//                          .describe("Port number").build();
//   // {"type":["integer","null"],"format":"int32","description":"Port number","minimum":0}
//
//   json::Value tcp = openapi::Schema::object()
//                         .describe("TCP port connectivity check")
//                         .property("port", port)
//                         .tag("method", "tcp")   // {"type":"string","enum":["tcp"]}, required
//                         last .build();
//
// Kinds and their key orders (only the keys present are written):
// - object and scalar schemas: type, title, format, description, default, enum, required,
//   properties, additionalProperties, propertyNames, deprecated, example, examples, writeOnly,
//   readOnly, xml, multipleOf, maximum, minimum, exclusiveMaximum, exclusiveMinimum, maxLength,
//   minLength, pattern, maxProperties, minProperties, contentEncoding, contentMediaType;
// - array schemas (a `type` of "array", alone or in a list): type, title, items, prefixItems,
//   description, deprecated, example, examples, default, maxItems, minItems, uniqueItems, xml,
//   contentEncoding, contentMediaType;
// - one-of and all-of: oneOf or allOf, type, title, description, default, example, examples,
//   discriminator;
// - references: $ref, description, summary.
// `properties` are written in ascending byte order of their names; `required`, `enum` and the
// members of a one-of or all-of keep the order of the calls. Whole numbers stay integers
// (`minimum` 0 is written 0, never 0.0).
//
// Texts are taken verbatim; `lines` joins the lines of a text of several lines with single line
// feeds and no final one. A Schema is a plain value; building never fails and keeps nothing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace kelvane::openapi {

// What a component reference points into.
inline constexpr std::string_view component_prefix = "#/components/schemas/";

class Schema {
public:
    // Scalars and objects: {"type": "..."}.
    static Schema object();
    static Schema string();
    static Schema integer();
    static Schema number();
    static Schema boolean();
    static Schema null();
    // {"type":"array","items":items}.
    static Schema array(json::Value items);
    // {"type":"string","enum":[values...]}: a choice without fields, in declaration order.
    static Schema string_enum(std::initializer_list<std::string_view> values);
    // An object keyed by text: `additionalProperties` is `values`, `propertyNames` a string.
    static Schema map_of(json::Value values);
    // {"$ref":"#/components/schemas/<component>"}; describe() puts a description beside it.
    static Schema ref(std::string_view component);
    // A reference that may be absent: {"oneOf":[{"type":"null"},<ref with description>]}; the
    // one-of itself carries nothing else.
    static Schema nullable_ref(std::string_view component, std::string_view description);
    static Schema one_of(std::vector<json::Value> members);
    static Schema all_of(std::vector<json::Value> members);

    // `type` "t" becomes ["t","null"]; the other keys stay.
    Schema& nullable();
    Schema& format(std::string_view f);
    Schema& describe(std::string_view text);
    Schema& minimum(std::int64_t m);
    // A property the record may leave out.
    Schema& property(std::string_view name, json::Value schema);
    // A property the record demands: also appended to `required`, in call order.
    Schema& required_property(std::string_view name, json::Value schema);
    // The tag of one alternative of a tagged choice: a string property whose `enum` holds
    // `value`, appended to `required` (so call it after the alternative's own fields).
    Schema& tag(std::string_view key, std::string_view value);
    Schema& additional_properties(json::Value schema);
    Schema& property_names(json::Value schema);

    // The schema, keys in canonical order.
    json::Value build() const;
    operator json::Value() const { return build(); }

private:
    Schema() = default;
    Schema& set(std::string_view key, json::Value v);
    json::Value* find(std::string_view key);

    json::Object members_;
};

// The lines of a multi-line text joined by "\n", without a final line feed.
std::string lines(std::initializer_list<std::string_view> text);

// Reorders the keys of a schema value (and of every schema nested in it) into the canonical
// order above and sorts its `properties`. Schema::build applies it; exposed for values built by
// hand.
json::Value canonical(json::Value schema);

}  // namespace kelvane::openapi
