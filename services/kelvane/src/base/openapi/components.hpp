// openapi components: how a record type names and describes its schema in the API document, the
// schema lists that carry the components a type or an operation refers to, and the component
// map they end in.
//
// A record declares its schema beside the record (the same header and source as its reader and
// writer), with hooks found by argument-dependent lookup in the record's namespace:
//
//   // manifest/restart_config.hpp
//   constexpr std::string_view schema_name(openapi::Tag<RestartConfig>) { return "RestartConfig"; }
//   json::Value compose_schema(openapi::Tag<RestartConfig>);          // its schema, see schema.hpp
//   void append_schemas(openapi::Tag<RestartConfig>, openapi::SchemaList& out);
//
//   // manifest/restart_config.cpp
//   void append_schemas(openapi::Tag<RestartConfig>, openapi::SchemaList& out) {
//       openapi::append_components<RestartMode>(out);   // the types its fields refer to
//   }
//
// - `schema_name`: the component name, the type's own name.
// - `compose_schema`: the schema, the same on every call. A generic record takes one argument
//   schema per type parameter instead: `compose_schema(openapi::Tag<Page<T>>,
//   std::span<const json::Value> args)`, and its `schema_name` is the bare generic name ("Page").
// - `append_schemas` (leave it out when the type refers to no component): appends the schema
//   list, i.e. `append_components<A, B, ...>(out)` over the component types its fields refer to,
//   in field declaration order (a flattened field in its declared place). Never the type itself.
//
// The call sites, for the document root and for the operation entries:
//
//   openapi::SchemaList list;
//   openapi::append_components<manifest::Manifest, api::ErrorResponse>(list);
//   openapi::append_instance<api::PaginatedResponse, manifest::Manifest>(list);
//       // Manifest, its list, then "PaginatedResponse_Manifest" with Manifest's schema inline
//   json::Value body = openapi::ref<manifest::Manifest>();             // bare reference
//   json::Value page = openapi::instance_ref<api::PaginatedResponse, manifest::Manifest>();
//
// A name may occur several times in a list, always with the same schema; ComponentMap keeps one
// entry per name (a name entered again replaces the stored schema) and writes them sorted.
// Everything here is fixed data: plain values, no shared state, nothing fails.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/openapi/schema.hpp"

namespace kelvane::openapi {

template <typename T>
struct Tag {};

// One (component name, schema) pair.
struct Component {
    std::string name;
    json::Value schema;
    bool operator==(const Component&) const = default;
};
using SchemaList = std::vector<Component>;

template <typename T>
concept HasSchema = requires {
    { schema_name(Tag<T>{}) } -> std::convertible_to<std::string_view>;
};

template <HasSchema T>
std::string component_name() {
    return std::string(schema_name(Tag<T>{}));
}

// T's schema; `args` reach a generic record only.
template <HasSchema T>
json::Value compose(std::span<const json::Value> args = {}) {
    if constexpr (requires { compose_schema(Tag<T>{}, args); }) {
        return compose_schema(Tag<T>{}, args);
    } else {
        return compose_schema(Tag<T>{});
    }
}

// Appends T's schema list (nothing for a type without the hook).
template <HasSchema T>
void schemas(SchemaList& out) {
    if constexpr (requires { append_schemas(Tag<T>{}, out); }) append_schemas(Tag<T>{}, out);
}

// One pair per type, in order, then each type's own list in the same order.
template <HasSchema... Ts>
void append_components(SchemaList& out) {
    (out.push_back({component_name<Ts>(), compose<Ts>()}), ...);
    (schemas<Ts>(out), ...);
}

// "Generic_Arg1_Arg2": the component name of a generic record over its arguments.
std::string instance_name(std::string_view generic, std::initializer_list<std::string_view> args);

template <template <typename...> class G, HasSchema... Args>
std::string instance_name() {
    return instance_name(schema_name(Tag<G<Args...>>{}), {schema_name(Tag<Args>{})...});
}

// Each argument (its pair, then its list), then the instance of G over the arguments' schemas
// under its instance name: the envelope of a list answer is append_instance<Page, Item>.
template <template <typename...> class G, HasSchema... Args>
void append_instance(SchemaList& out) {
    ((out.push_back({component_name<Args>(), compose<Args>()}), schemas<Args>(out)), ...);
    const json::Value args[] = {compose<Args>()...};
    out.push_back({instance_name<G, Args...>(), compose<G<Args...>>(args)});
}

// A bare reference to a component: {"$ref":"#/components/schemas/<name>"}.
json::Value ref(std::string_view name);

template <HasSchema T>
json::Value ref() {
    return openapi::ref(schema_name(Tag<T>{}));
}

template <template <typename...> class G, HasSchema... Args>
json::Value instance_ref() {
    return openapi::ref(instance_name<G, Args...>());
}

// The document's `components.schemas`: one schema per name, written in ascending byte order of
// the names.
class ComponentMap {
public:
    // Enters `name`; a name entered again replaces the stored schema.
    void enter(std::string name, json::Value schema);
    void enter(const SchemaList& list);
    // T's list first, then T itself (how the document root registers a record type).
    template <HasSchema T>
    void enter_record() {
        SchemaList list;
        schemas<T>(list);
        enter(list);
        enter(component_name<T>(), compose<T>());
    }

    std::size_t size() const { return map_.size(); }
    json::Value to_json() const;

private:
    std::map<std::string, json::Value, std::less<>> map_;
};

}  // namespace kelvane::openapi
