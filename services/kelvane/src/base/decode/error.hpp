// decode::Error: a reading failure of the record kit, and the message pieces every reader uses.
//
// A failure is built where it happens with the bare message ("missing field `label`") and the
// location of the value it concerns; while the error travels out of nested records each level
// adds its key or index, so the path to the failing value ("services.web.port") costs nothing
// on success. The document entry points (decode/document.hpp) turn it into the reader's text.
//
//   return std::unexpected(in.error(decode::missing_field("label")));
//
// Plain values; nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvane::decode {

// The API maps these to status texts: broken JSON, JSON cut short, well-formed but wrong data.
enum class Category { Syntax, Eof, Data };

// Which null wording a reader uses in messages: "null" (JSON) or "unit value" (YAML).
enum class Dialect { Json, Yaml };

struct Location {
    static constexpr std::size_t no_offset = static_cast<std::size_t>(-1);
    std::uint32_t line = 0;    // 1-based; 0 when unknown (or not yet resolved from `offset`)
    std::uint32_t column = 0;  // 1-based
    // JSON: the byte offset; line and column are worked out only when the error is reported,
    // so that making an error (as codecs do to remember where a value began) costs nothing.
    std::size_t offset = no_offset;
    bool operator==(const Location&) const = default;
};

struct Error {
    Category category = Category::Data;
    std::string message;  // bare: no location, no path
    Location location;
    // Innermost first, as added while unwinding: a key or an array index.
    std::vector<std::variant<std::string, std::size_t>> path;

    void add_key(std::string_view key) { path.emplace_back(std::string(key)); }
    void add_index(std::size_t index) { path.emplace_back(index); }
    // "services.web.args[0]"; empty at the document root.
    std::string path_text() const;
};

template <typename T>
using Result = std::expected<T, Error>;

// Message pieces, worded exactly as every reader words them.
std::string missing_field(std::string_view key);    // missing field `key`
std::string duplicate_field(std::string_view key);  // duplicate field `key`
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
// unknown variant `x`, expected `a` or `b` / expected one of `a`, `b`, `c`
std::string unknown_variant(std::string_view value, std::span<const std::string_view> names);

// {found} wordings.
std::string found_integer(std::int64_t i);     // integer `-1`
std::string found_unsigned(std::uint64_t u);   // integer `70000`
std::string found_float(double d);             // floating point `1.5`, `8080.0`
std::string found_bool(bool b);                // boolean `true`
std::string found_string(std::string_view s);  // string "abc"
std::string_view found_null(Dialect d);        // null / unit value

}  // namespace kelvane::decode
