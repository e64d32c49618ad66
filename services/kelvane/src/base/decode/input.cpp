/*
 * Describes the next value of an input for type-mismatch messages, using only the virtual calls of
 * Input so that one wording serves every format. invalid_type notes the position, has
 * describe_next look at the value, and joins the two.
 */
#include "base/decode/input.hpp"

namespace kelvane::decode {

Result<std::string> Input::describe_next() {
    auto kind = peek();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case Kind::Null:
            return std::string(found_null(dialect()));
        case Kind::Bool: {
            auto b = read_bool();
            if (!b) return std::unexpected(b.error());
            return found_bool(*b);
        }
        case Kind::Number: {
            auto n = read_number();
            if (!n) return std::unexpected(n.error());
            switch (n->kind) {
                case json::Number::Kind::Int:
                    return found_integer(n->i);
                case json::Number::Kind::UInt:
                    return found_unsigned(n->u);
                case json::Number::Kind::Double:
                    return found_float(n->d);
            }
            return std::string();
        }
        case Kind::String: {
            auto s = read_string();
            if (!s) return std::unexpected(s.error());
            return found_string(*s);
        }
        // Containers are named from the peek alone and stay unread, while a bool, number or string
        // has been consumed by now.
        case Kind::Seq:
            return std::string("sequence");
        case Kind::Map:
            return std::string("map");
    }
    return std::string();
}

Error Input::invalid_type(std::string_view expected) {
    // Taken before describe_next, whose reads may move the position that error() uses. The caller
    // should already have peeked the value.
    Error at = error({});
    auto found = describe_next();
    // A value that cannot be read reports its own failure instead of the mismatch, for example a
    // malformed string where a number was expected.
    if (!found) return found.error();
    at.message = decode::invalid_type(*found, expected);
    return at;
}

}  // namespace kelvane::decode
