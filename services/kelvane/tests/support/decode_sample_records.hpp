// Small records that exercise every feature of the record kit, shared by the kit's tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/decode/document.hpp"

namespace kelvane::sample {

// Plain value types, each paired with free functions that tell the record kit how to read and
// write it. Those functions take a decode::Tag of the type or the value itself, so
// argument-dependent lookup can find them in this namespace. Http and Tcp are the alternatives of
// Probe. Sample flattens Probe and Kind into its own object, and Doc nests Sample, Pair and
// Limits. Every struct has a defaulted operator==, so a test can compare whole decoded values.
enum class Mode { Never, Limited, Always };
// The texts stand in the order of the enumerators: Mode::Limited has the value 1 and element 1 is
// "limited". A new enumerator needs its text at the matching position and a larger array size.
constexpr std::array<std::string_view, 3> enum_names(decode::Tag<Mode>) {
    return {"never", "limited", "always"};
}

struct Http {
    std::string endpoint;
    // No list and an empty list are different values here, and operator== tells them apart.
    std::optional<std::vector<std::uint16_t>> expected_status;
    bool operator==(const Http&) const = default;
};
struct Tcp {
    std::optional<std::uint16_t> port;
    bool operator==(const Tcp&) const = default;
};
constexpr auto describe_record(decode::Tag<Http>) {
    return decode::record<Http>("Http", decode::required("endpoint", &Http::endpoint),
                                decode::optional("expected_status", &Http::expected_status));
}
constexpr auto describe_record(decode::Tag<Tcp>) {
    return decode::record<Tcp>("Tcp", decode::optional("port", &Tcp::port));
}
using Probe = std::variant<Http, Tcp>;
// One tag for each alternative, in the variant's order: index 0 is Http, index 1 is Tcp.
// Reordering one list without the other would pair a tag with the wrong type.
constexpr std::array<std::string_view, 2> probe_tags{"http", "tcp"};
inline decode::Result<void> kv_read_flat(decode::Leftovers& lo, Probe& p) {
    return decode::read_tagged(lo, "method", probe_tags, p);
}
// Uses the same key and tag list as the reader above; the two must change together for a written
// Probe to be readable again.
inline void kv_write_flat(json::Writer& w, const Probe& p) {
    decode::write_tagged(w, "method", probe_tags, p);
}

// A flattened part read by hand: `flavour` must be text.
struct Kind {
    std::string flavour;
    bool operator==(const Kind&) const = default;
};
// Kind has no describe_record, so the steps are spelled out here: take the key from the leftovers,
// report it when absent, then decode its value straight into the field.
inline decode::Result<void> kv_read_flat(decode::Leftovers& lo, Kind& k) {
    KV_TRY(auto v, lo.take("flavour"));
    if (!v) return std::unexpected(lo.error(decode::missing_field("flavour")));
    auto r = lo.read_as(*v, k.flavour);
    // The key is added only on failure, because an error may be accessed only when the result
    // holds no value.
    if (!r) r.error().add_key("flavour");
    return r;
}
// Writes one member and no braces, so the member lands in whatever object the caller has open.
inline void kv_write_flat(json::Writer& w, const Kind& k) {
    w.key("flavour");
    w.string_value(k.flavour);
}

// One field for each number type, so that range edges can be tried: 65535 fits u16 and 65536 does
// not, and the largest u64 is beyond i64.
struct Limits {
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    float f32 = 0;
    std::int32_t i32 = 0;
    bool operator==(const Limits&) const = default;
};
constexpr auto describe_record(decode::Tag<Limits>) {
    using namespace decode;
    return record<Limits>("Limits", defaulted("u16", &Limits::u16), defaulted("u32", &Limits::u32),
                          defaulted("u64", &Limits::u64), defaulted("i64", &Limits::i64),
                          defaulted("f32", &Limits::f32), defaulted("i32", &Limits::i32));
}

struct Sample {
    std::string label;
    std::uint32_t retries = 3;
    std::optional<std::string> note;
    std::optional<std::uint16_t> listen;
    // Differs from the enum's zero value, Mode::Never, so an untouched default can be told from a
    // zeroed field.
    Mode mode = Mode::Limited;
    std::unordered_map<std::string, std::string> env;
    std::vector<std::string> args;
    // Default construction gives the first alternative, an Http with an empty endpoint.
    Probe probe;
    Kind kind;
    bool operator==(const Sample&) const = default;
};
constexpr auto describe_record(decode::Tag<Sample>) {
    using namespace decode;
    // The flattened parts have no key of their own; their members sit beside the others, as in
    // {"label":"a","method":"tcp","port":80,"flavour":"x"}. Their keys must therefore stay
    // distinct from the named ones.
    return record<Sample>(
        "Sample", required("label", &Sample::label), defaulted("retries", &Sample::retries),
        optional("note", &Sample::note), optional("listen", &Sample::listen, Absent::Null),
        defaulted("mode", &Sample::mode), defaulted("env", &Sample::env),
        defaulted("args", &Sample::args), flatten(&Sample::probe), flatten(&Sample::kind));
}

// A record with an array form: two required, one optional, one defaulted.
struct Pair {
    std::string name;
    // The zero only serves a Pair built in code; the description below makes count required.
    std::uint32_t count = 0;
    std::optional<std::string> extra;
    Mode mode = Mode::Never;
    bool operator==(const Pair&) const = default;
};
constexpr auto describe_record(decode::Tag<Pair>) {
    using namespace decode;
    // Order matters for the array form, where position stands in for the key. With the required
    // fields first, leaving elements off the end drops extra and mode before name or count.
    return record<Pair>("Pair", required("name", &Pair::name), required("count", &Pair::count),
                        optional("extra", &Pair::extra, Absent::Null),
                        defaulted("mode", &Pair::mode));
}

// A document holding the others: nested records and lists, an unknown-key playground.
struct Doc {
    std::string version;
    std::unordered_map<std::string, Sample> samples;
    // Unlike the vector below, which is empty both for no list and for an empty one, the optional
    // keeps absence visible.
    std::optional<Pair> pair;
    std::vector<Pair> pairs;
    std::optional<Limits> limits;
    std::optional<std::string> source;
    bool operator==(const Doc&) const = default;
};
constexpr auto describe_record(decode::Tag<Doc>) {
    using namespace decode;
    return record<Doc>("Doc", required("version", &Doc::version),
                       defaulted("samples", &Doc::samples), optional("pair", &Doc::pair),
                       defaulted("pairs", &Doc::pairs), optional("limits", &Doc::limits),
                       optional("source", &Doc::source));
}

struct Stamp {
    base::UtcTime at{};
    std::optional<base::UtcTime> maybe;
    bool operator==(const Stamp&) const = default;
};
constexpr auto describe_record(decode::Tag<Stamp>) {
    using namespace decode;
    return record<Stamp>("Stamp", required("at", &Stamp::at),
                         optional("maybe", &Stamp::maybe, Absent::Null));
}

}  // namespace kelvane::sample
