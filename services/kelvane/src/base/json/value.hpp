// json::Value: one generic JSON value.
//
// Null, boolean, integer (a non-negative whole number is held unsigned, a negative one signed),
// double, string, array, object. An object keeps its members in document order and keeps
// duplicate keys, so a reader can report them; `find` returns the first member of a name.
//
//   json::Value v = json::Object{{"port", 8080u}, {"tags", json::Array{"a", "b"}}};
//   if (const json::Value* p = v.find("port"); p && p->is_uint()) use(p->as_uint());
//
// Used for leftover entries of flattened records, runtime configuration, template contexts and
// documents such as the OpenAPI description. A plain value: copies are deep; not thread-safe for
// concurrent mutation. Nesting is bounded by the readers (127 levels), so recursion in copies,
// comparison and destruction is bounded too.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvane::json {

class Value;

struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Type { Null, Bool, Int, UInt, Double, String, Array, Object };

class Value {
public:
    // Constructors are defined below, once Member is complete (a variant holding a vector of an
    // incomplete type cannot be constructed in place).
    Value();
    Value(std::nullptr_t);
    Value(bool b);
    // A non-negative signed number is held as unsigned: one integer has one representation.
    Value(int i);
    Value(long i);
    Value(long long i);
    Value(unsigned u);
    Value(unsigned long u);
    Value(unsigned long long u);
    Value(double d);
    Value(const char* s);
    Value(std::string_view s);
    Value(std::string s);
    Value(Array a);
    Value(Object o);

    Type type() const;
    bool is_null() const { return type() == Type::Null; }
    bool is_bool() const { return type() == Type::Bool; }
    bool is_int() const { return type() == Type::Int; }    // negative whole number
    bool is_uint() const { return type() == Type::UInt; }  // non-negative whole number
    bool is_integer() const { return is_int() || is_uint(); }
    bool is_double() const { return type() == Type::Double; }
    bool is_number() const { return is_integer() || is_double(); }
    bool is_string() const { return type() == Type::String; }
    bool is_array() const { return type() == Type::Array; }
    bool is_object() const { return type() == Type::Object; }

    // Accessors: precondition is the matching type.
    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
    double as_double() const { return std::get<double>(v_); }
    // Any number as double.
    double as_number() const;
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const;
    Object& as_object();

    // First member named `key` of an object; nullptr when absent or not an object.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);

    // Appends a member (object) or element (array). Precondition: matching type.
    void push_back(std::string key, Value value);
    void push_back(Value value);

    bool operator==(const Value& other) const;

private:
    void set_signed(long long i);
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
                 Object>
        v_;
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member&) const = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int i) { set_signed(i); }
inline Value::Value(long i) { set_signed(i); }
inline Value::Value(long long i) { set_signed(i); }
inline Value::Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
inline Value::Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
inline Value::Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline const Object& Value::as_object() const { return std::get<Object>(v_); }
inline Object& Value::as_object() { return std::get<Object>(v_); }

}  // namespace kelvane::json
