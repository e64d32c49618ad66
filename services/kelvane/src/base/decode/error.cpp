/*
 * Words the messages of reading failures and renders the key path to the failing value. The found_
 * functions describe what was met, and codecs pass that text on to invalid_type or invalid_value.
 * No position is added here, since the document readers append it later.
 */
#include "base/decode/error.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "base/text.hpp"

namespace kelvane::decode {

std::string Error::path_text() const {
    std::string out;
    // Each level adds its key or index while the error unwinds, so the outermost comes last and
    // the walk runs backwards: port, web, services gives services.web.port.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (const auto* key = std::get_if<std::string>(&*it)) {
            // A dot goes only before a key that follows something. An index attaches directly, so
            // args then 0 gives args[0], and a key below that gives args[0].name.
            if (!out.empty()) out.push_back('.');
            out += *key;
        } else {
            out += fmt::format("[{}]", std::get<std::size_t>(*it));
        }
    }
    return out;
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}
std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> names) {
    std::string out = fmt::format("unknown variant `{}`, expected ", value);
    // The wording depends on the count, and names keep the order of the span. With three or more,
    // the loop puts a comma before each name but the first.
    if (names.empty()) {
        out += "no variants";
    } else if (names.size() == 1) {
        out += fmt::format("`{}`", names[0]);
    } else if (names.size() == 2) {
        out += fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            out += fmt::format("`{}`", names[i]);
        }
    }
    return out;
}

std::string found_integer(std::int64_t i) { return fmt::format("integer `{}`", i); }
std::string found_unsigned(std::uint64_t u) { return fmt::format("integer `{}`", u); }
std::string found_float(double d) {
    std::string text;
    // NaN and the infinities get fixed words here, so json::format_double is handed finite values
    // only.
    if (std::isnan(d)) {
        text = "NaN";
    } else if (std::isinf(d)) {
        text = d < 0 ? "-inf" : "inf";
    } else {
        text = json::format_double(d);
    }
    return fmt::format("floating point `{}`", text);
}
std::string found_bool(bool b) { return fmt::format("boolean `{}`", b ? "true" : "false"); }

std::string found_string(std::string_view s) { return "string " + base::debug_quote(s); }

std::string_view found_null(Dialect d) { return d == Dialect::Json ? "null" : "unit value"; }

}  // namespace kelvane::decode
