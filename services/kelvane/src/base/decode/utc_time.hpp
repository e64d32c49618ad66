// The record kit's codec for timestamps (base::UtcTime): RFC 3339 text in both directions.
//
//   struct Entry { base::UtcTime at; };   // a record field of this type reads and writes itself
//
// Written as base::format_rfc3339 writes it ("2025-01-31T08:15:42.250Z"); read from any text
// base::parse_rfc3339 accepts (any offset, converted to UTC). Other text fails with
// "invalid value: string \"x\", expected an RFC 3339 date-time"; a value that is no text fails
// with the text field rule of the input ("invalid type: integer `5`, expected a string").
// Include it before any record with a timestamp field is read or written.
#pragma once

#include "base/decode/record.hpp"
#include "base/time.hpp"

namespace kelvane::decode {

template <>
struct Codec<base::UtcTime> {
    static Result<void> read(Input& in, base::UtcTime& out) {
        KV_TRY_VOID(in.peek());
        Error at = in.error({});
        KV_TRY(std::string_view text, in.read_text("a string"));
        const auto parsed = base::parse_rfc3339(text);
        if (!parsed) {
            at.message = invalid_value(found_string(text), "an RFC 3339 date-time");
            return std::unexpected(std::move(at));
        }
        out = *parsed;
        return {};
    }
    static void write(json::Writer& w, base::UtcTime t) {
        w.string_value(base::format_rfc3339(t));
    }
};

}  // namespace kelvane::decode
