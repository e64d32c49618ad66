// Text helpers shared across modules: UTF-8 checks, lossy decoding and Unicode lower-casing.
//
// to_utf8_lossy replaces every maximal ill-formed subsequence with U+FFFD (the WHATWG/Unicode
// "substitution of maximal subparts" practice), so the result is always valid UTF-8.
// Thread-safe; nothing here allocates beyond its result.
//
// Layering: the bottom of the tree. It includes nothing of ours, and error/ builds on it, so it
// must never include error/ (that would close a cycle); a text helper that can fail belongs in
// another module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::base {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);

// Full Unicode lower-casing (ICU, root locale) of UTF-8 text; invalid bytes are decoded lossily.
std::string to_lower_unicode(std::string_view s);

// `s` between double quotes with '"', '\\', newline, carriage return, tab and NUL escaped as
// \" \\ \n \r \t \0 and other control characters as \u{hex}: the debug form of a text that
// messages and debug lines quote. Other bytes are copied as they are.
std::string debug_quote(std::string_view s);

// The debug form of an optional value, as debug lines write it: "Some(" + show(value) + ")", or
// "None" when there is none.
template <class T, class Show>
std::string debug_optional(const std::optional<T>& v, Show&& show) {
    return v ? "Some(" + std::string(show(*v)) + ")" : std::string("None");
}

// Appends the UTF-8 encoding of code point `cp` (assumed valid scalar value).
void append_utf8(std::string& out, char32_t cp);

}  // namespace kelvane::base
