/*
 * Forms component names and references, and gathers schemas in a map that becomes one JSON object.
 */
#include "base/openapi/components.hpp"

namespace kelvane::openapi {

// "Page" with "A" and "B" gives "Page_A_B"; without arguments the generic name stands alone.
std::string instance_name(std::string_view generic, std::initializer_list<std::string_view> args) {
    std::string name(generic);
    for (std::string_view a : args) {
        name.push_back('_');
        name.append(a);
    }
    return name;
}

json::Value ref(std::string_view name) { return Schema::ref(name).build(); }

void ComponentMap::enter(std::string name, json::Value schema) {
    map_.insert_or_assign(std::move(name), std::move(schema));
}

// Enters in list order, so the last schema of a repeated name stays.
void ComponentMap::enter(const SchemaList& list) {
    for (const Component& c : list) enter(c.name, c.schema);
}

json::Value ComponentMap::to_json() const {
    json::Object out;
    out.reserve(map_.size());
    for (const auto& [name, schema] : map_) out.push_back({name, schema});
    return out;
}

}  // namespace kelvane::openapi
