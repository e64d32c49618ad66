// json::Writer: compact or two-space pretty JSON text.
//
//   json::Writer w(json::Style::Pretty);
//   w.begin_object();
//   w.key("port"); w.uint_value(8080);
//   w.key("args"); w.begin_array(); w.end_array();
//   w.end_object();
//   std::string text = std::move(w).take();   // {\n  "port": 8080,\n  "args": []\n}
//
// Compact: no blanks or line breaks. Pretty: each member and element on its own line, indented by
// two blanks per level, ": " after keys, `{}` and `[]` for empty containers, no final newline.
// Strings escape `"`, `\` and control characters (\b \f \n \r \t, others as \u00XX); other
// characters stay raw UTF-8 (ill-formed bytes become U+FFFD, so the output is always valid).
// Integers are decimal; a float (f32) or double is written in the shortest form that reads back
// as the same value, with ".0" on whole values (2.0), and as null when not finite.
// The caller keeps the calls well nested; the writer does not check. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace kelvane::json {

enum class Style { Compact, Pretty };

class Writer {
public:
    explicit Writer(Style style = Style::Compact) : style_(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);

    void null_value();
    void bool_value(bool b);
    void int_value(std::int64_t i);
    void uint_value(std::uint64_t u);
    void double_value(double d);
    void float_value(float f);
    void string_value(std::string_view s);
    void value(const Value& v);
    // Inserts already formed JSON text as one value (the caller vouches for it).
    void raw_value(std::string_view json);

    const std::string& str() const& { return out_; }
    std::string take() && { return std::move(out_); }

private:
    void before_value();
    void newline_indent(std::size_t level);
    void close(char c);

    Style style_;
    std::string out_;
    std::vector<bool> has_items_;  // per open container
    bool after_key_ = false;
};

// `v` as text in the given style.
std::string to_string(const Value& v, Style style = Style::Compact);

// The shortest text that reads back as `d` (`f`), with ".0" on whole values; "null" if not finite.
std::string format_double(double d);
std::string format_float(float f);

// Appends `s` as a JSON string literal, quotes included.
void append_quoted(std::string& out, std::string_view s);

}  // namespace kelvane::json
