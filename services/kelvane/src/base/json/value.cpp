/*
 * Implements a JSON value held in a variant, where type and equality follow the stored alternative
 * and object members are searched in order.
 */
#include "base/json/value.hpp"

namespace kelvane::json {

// Non-negative numbers go in as unsigned, so a signed 5 and an unsigned 5 compare equal.
void Value::set_signed(long long i) {
    if (i >= 0) {
        v_ = static_cast<std::uint64_t>(i);
    } else {
        v_ = static_cast<std::int64_t>(i);
    }
}

Type Value::type() const { return static_cast<Type>(v_.index()); }

double Value::as_number() const {
    switch (type()) {
        case Type::Int:
            // Integers beyond 2^53 may be rounded.
            return static_cast<double>(as_int());
        case Type::UInt:
            return static_cast<double>(as_uint());
        default:
            return as_double();
    }
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    // With duplicate keys, the first one wins.
    for (const auto& m : as_object()) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

Value* Value::find(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

void Value::push_back(std::string key, Value value) {
    as_object().push_back(Member{std::move(key), std::move(value)});
}

void Value::push_back(Value value) { as_array().push_back(std::move(value)); }

bool Value::operator==(const Value& other) const { return v_ == other.v_; }

}  // namespace kelvane::json
