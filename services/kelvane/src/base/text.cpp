/*
 * Checks, repairs, lower-cases, quotes and encodes UTF-8 text. Validation and repair rest on the
 * sequence decoder of base/utf8, and lower-casing repairs its input before handing it to ICU.
 */
#include "base/text.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

#include "base/utf8.hpp"

namespace kelvane::base {

bool is_valid_utf8(std::string_view s) {
    // A valid sequence has a length of at least 1, so the loop advances until the end. Empty text
    // is valid.
    for (std::size_t i = 0; i < s.size();) {
        const auto seq = utf8_sequence(s, i);
        if (!seq.valid) return false;
        i += seq.length;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view s) {
    std::string out;
    // A first estimate: one bad byte becomes the three bytes of U+FFFD, so the result can outgrow
    // it.
    out.reserve(s.size());
    append_utf8_lossy(out, s);
    return out;
}

std::string to_lower_unicode(std::string_view s) {
    const std::string valid = to_utf8_lossy(s);
    auto u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    // The root locale keeps the result independent of the host's language settings: "I" becomes
    // "i" even on a Turkish system. The byte length may change, as U+0130 (two bytes) becomes "i"
    // and a combining dot (three).
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

// The lead byte carries the top bits and the following bytes six bits each: U+20AC becomes E2 82
// AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace kelvane::base
