/*
 * Checks the schema builders and the component lists by the exact JSON text they lead to, so key
 * order counts as much as content. Small record types describe themselves through free functions
 * that take a Tag of the type, and the library's templates find those overloads through the tag's
 * template argument. The tests go from single schemas to reordering hand-built values, then to
 * collecting the components a record needs, and last to the map that merges them by name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/writer.hpp"
#include "base/openapi/components.hpp"
#include "base/openapi/schema.hpp"

namespace kelvane::openapi_test {

using kelvane::openapi::Schema;
namespace openapi = kelvane::openapi;

std::string text(const json::Value& v) { return json::to_string(v); }

// Three small record types declared the way real records declare theirs.
struct Leaf {};
struct Node {};
template <typename T>
struct Box {};

// Has to stay in the namespace of Leaf: argument-dependent lookup on the tag searches there, which
// lets library templates call an overload they were not declared with.
constexpr std::string_view schema_name(openapi::Tag<Leaf>) { return "Leaf"; }
json::Value compose_schema(openapi::Tag<Leaf>) { return Schema::string_enum({"a", "b"}); }

constexpr std::string_view schema_name(openapi::Tag<Node>) { return "Node"; }
// Names Leaf by reference only, so a document that holds Node also needs the Leaf component;
// append_schemas below supplies it.
json::Value compose_schema(openapi::Tag<Node>) {
    return Schema::object().required_property("leaf", Schema::ref("Leaf"));
}
// Adds what Node refers to, not Node itself. Leaf refers to nothing and has no such overload.
void append_schemas(openapi::Tag<Node>, openapi::SchemaList& out) {
    openapi::append_components<Leaf>(out);
}

template <typename T>
constexpr std::string_view schema_name(openapi::Tag<Box<T>>) {
    return "Box";
}
// With an argument schema the item is an inline copy of it; with an empty span it is a reference
// to the component of T. For Box<Node> that is either Node's whole object or a $ref to Node.
template <typename T>
json::Value compose_schema(openapi::Tag<Box<T>>, std::span<const json::Value> args) {
    return Schema::object().property("item", args.empty() ? openapi::ref<T>() : args[0]);
}

TEST(OpenApiSchema, KeysFollowTheCanonicalOrderOfEachKind) {
    struct Case {
        std::string what;
        json::Value schema;
        std::string expected;
    };
    // Builder calls are made out of canonical order on purpose: the first case sets minimum,
    // description, format and null in that order, yet expects type, format, description, minimum.
    // Properties come out sorted while required keeps call order, as the last case shows with kind
    // before alpha in one and after it in the other.
    const std::vector<Case> cases = {
        {"scalar: minimum after description, written as an integer",
         Schema::integer().minimum(0).describe("n").format("int32").nullable(),
         R"({"type":["integer","null"],"format":"int32","description":"n","minimum":0})"},
        {"object: required before properties, sorted properties, map keywords after them",
         Schema::object()
             .additional_properties(Schema::string())
             .required_property("b", Schema::boolean())
             .property("a", Schema::string())
             .describe("d"),
         R"({"type":"object","description":"d","required":["b"],"properties":{"a":{"type":"string"},)"
         R"("b":{"type":"boolean"}},"additionalProperties":{"type":"string"}})"},
        {"array: items before description, also in a type list",
         Schema::array(Schema::string()).describe("xs").nullable(),
         R"({"type":["array","null"],"items":{"type":"string"},"description":"xs"})"},
        {"one-of: members first, in order",
         Schema::one_of({Schema::null(), Schema::string()}).describe("c"),
         R"({"oneOf":[{"type":"null"},{"type":"string"}],"description":"c"})"},
        {"reference with a description", Schema::ref("Thing").describe("why"),
         R"({"$ref":"#/components/schemas/Thing","description":"why"})"},
        {"nullable reference: the null schema first, nothing beside the one-of",
         Schema::nullable_ref("Thing", "why"),
         R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/Thing","description":"why"}]})"},
        {"map keyed by text", Schema::map_of(Schema::ref("Thing")).describe("m"),
         R"({"type":"object","description":"m","additionalProperties":{"$ref":"#/components/schemas/Thing"},)"
         R"("propertyNames":{"type":"string"}})"},
        {"tag of an alternative: required last, properties still sorted",
         Schema::object().tag("kind", "x").required_property("alpha", Schema::string()),
         R"({"type":"object","required":["kind","alpha"],"properties":{"alpha":{"type":"string"},)"
         R"("kind":{"type":"string","enum":["x"]}}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text(c.schema), c.expected);
    }
}

TEST(OpenApiSchema, CanonicalReordersHandBuiltValuesAtEveryDepth) {
    // Wrong order at three levels: properties before type, z before a, and minimum before type
    // inside the items of a.
    json::Value hand = json::Object{
        {"properties",
         json::Object{
             {"z", json::Object{{"description", "last"}, {"type", "string"}}},
             {"a", json::Object{{"items", json::Object{{"minimum", 0}, {"type", "integer"}}},
                                {"type", "array"}}}}},
        {"type", "object"}};
    EXPECT_EQ(text(openapi::canonical(hand)),
              R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"integer",)"
              R"("minimum":0}},"z":{"type":"string","description":"last"}}})");
}

TEST(OpenApiSchema, LinesJoinWithSingleLineFeeds) {
    // The empty entry becomes an empty line, and no line feed follows the last entry.
    EXPECT_EQ(openapi::lines({"a", "", "b"}), "a\n\nb");
    EXPECT_EQ(openapi::lines({"only"}), "only");
}

TEST(OpenApiComponents, ListsNameTheFieldsComponentsThenTheirLists) {
    openapi::SchemaList list;
    openapi::append_components<Node, Leaf>(list);
    const json::Value node = openapi::compose<Node>();
    const json::Value leaf = openapi::compose<Leaf>();
    // Leaf is listed twice, once through Node's append_schemas and once as requested: a list keeps
    // duplicates, and merging is left to ComponentMap.
    EXPECT_EQ(list, (openapi::SchemaList{{"Node", node}, {"Leaf", leaf}, {"Leaf", leaf}}));
}

TEST(OpenApiComponents, AnInstanceCopiesItsArgumentAndIsNamedAfterIt) {
    openapi::SchemaList list;
    openapi::append_instance<Box, Node>(list);
    // Stops the test here on a short list, since the checks below index into it.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "Node");
    EXPECT_EQ(list[1].name, "Leaf");
    // The instance comes after its argument's component and that component's own list, and its
    // name joins Box and Node with an underscore.
    EXPECT_EQ(list[2].name, "Box_Node");
    EXPECT_EQ(text(list[2].schema),
              R"({"type":"object","properties":{"item":{"type":"object","required":["leaf"],)"
              R"("properties":{"leaf":{"$ref":"#/components/schemas/Leaf"}}}}})");
    // Without an argument schema the instance refers to the argument's component.
    EXPECT_EQ(text(openapi::compose<Box<Node>>()),
              R"({"type":"object","properties":{"item":{"$ref":"#/components/schemas/Node"}}})");
    EXPECT_EQ(text(openapi::instance_ref<Box, Node>()),
              R"({"$ref":"#/components/schemas/Box_Node"})");
    EXPECT_EQ(openapi::instance_name("G", {"A", "B"}), "G_A_B");
}

TEST(OpenApiComponents, TheMapKeepsTheLastSchemaOfANameAndWritesNamesSorted) {
    openapi::ComponentMap map;
    map.enter("b", Schema::string());
    map.enter_record<Node>();  // Leaf, then Node
    // Replaces the string schema entered under the same name, so the output has b as a boolean.
    map.enter("b", Schema::boolean());
    map.enter(openapi::SchemaList{{"B", Schema::null()}, {"Leaf", openapi::compose<Leaf>()}});
    // Six entries leave four names: b and Leaf were each entered twice, while B and b differ by
    // case. Sorting is by character code, which puts B first and b after Node.
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(text(map.to_json()),
              R"({"B":{"type":"null"},"Leaf":{"type":"string","enum":["a","b"]},)"
              R"("Node":{"type":"object","required":["leaf"],"properties":{"leaf":)"
              R"({"$ref":"#/components/schemas/Leaf"}}},"b":{"type":"boolean"}})");
}

}  // namespace kelvane::openapi_test
