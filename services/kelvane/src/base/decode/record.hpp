// decode/record.hpp: the record-reading kit. A record declares its keys once, beside the record;
// that one declaration drives every reader (JSON text, stored bytes, API bodies, YAML) and the
// JSON writer (compact or pretty).
//
//   enum class Mode { Never, Limited, Always };
//   constexpr std::array<std::string_view, 3> enum_names(decode::Tag<Mode>) {
//       return {"never", "limited", "always"};             // text forms, in declared order
//   }
//
//   struct Http { std::string endpoint; };                 // alternatives of a tagged part
//   struct Tcp { std::optional<std::uint16_t> port; };
//   constexpr auto describe_record(decode::Tag<Http>) {
//       return decode::record<Http>("Http", decode::required("endpoint", &Http::endpoint));
//   }
//   constexpr auto describe_record(decode::Tag<Tcp>) {
//       return decode::record<Tcp>("Tcp", decode::optional("port", &Tcp::port));
//   }
//   using Probe = std::variant<Http, Tcp>;                 // written {"method":"http",...}
//   constexpr std::array<std::string_view, 2> probe_tags{"http", "tcp"};
//
//   struct Kind { std::string flavour; };                  // a flattened part with its own hooks
//
//   struct Sample {
//       std::string label;                                 // required
//       std::uint32_t retries = 3;                         // default from the initialiser
//       std::optional<std::string> note;                   // optional, left out when absent
//       std::optional<std::uint16_t> port;                 // optional, written as null
//       Mode mode = Mode::Limited;                         // enumeration by text
//       std::unordered_map<std::string, std::string> env;  // map (later duplicate wins)
//       std::vector<std::string> args;                     // list
//       Probe probe;                                       // tagged part, flattened
//       Kind kind;                                         // flattened part
//   };
//   // The leftover entries (keys Sample does not claim) feed the flattened parts after the
//   // object ends; each hook is found by argument-dependent lookup in the record's namespace.
//   inline decode::Result<void> kv_read_flat(decode::Leftovers& lo, Probe& p) {
//       return decode::read_tagged(lo, "method", probe_tags, p);
//   }
//   inline void kv_write_flat(json::Writer& w, const Probe& p) {
//       decode::write_tagged(w, "method", probe_tags, p);
//   }
//   inline decode::Result<void> kv_read_flat(decode::Leftovers& lo, Kind& k) {
//       KV_TRY(auto v, lo.take("flavour"));               // nullopt if absent; twice: duplicate
//       if (!v) return std::unexpected(lo.error(decode::missing_field("flavour")));
//       return lo.read_as(*v, k.flavour);
//   }
//   inline void kv_write_flat(json::Writer& w, const Kind& k) {
//       w.key("flavour");
//       w.string_value(k.flavour);
//   }
//   constexpr auto describe_record(decode::Tag<Sample>) {
//       using namespace decode;
//       return record<Sample>("Sample",                    // messages say "struct Sample"
//           required("label", &Sample::label),
//           defaulted("retries", &Sample::retries),
//           optional("note", &Sample::note),                // Absent::Omit is the default
//           optional("port", &Sample::port, Absent::Null),
//           defaulted("mode", &Sample::mode),
//           defaulted("env", &Sample::env),
//           defaulted("args", &Sample::args),
//           flatten(&Sample::probe),
//           flatten(&Sample::kind));
//   }
//
//   auto s = decode::from_json_text<Sample>(text);      // decode/document.hpp: the entry points
//   std::string out = decode::to_json(*s);              // keys in declared order
//
// Rules applied to every record (the same in every reader):
// - Keys match exactly. Unknown keys are skipped with their whole value (without recursion in
//   JSON and YAML) unless the record has flattened parts: then they are set aside, in document
//   order, as generic values, and each part reads what it needs from them when the object ends.
// - A declared key met twice fails at once: "duplicate field `k`" (even if the first was null).
// - When the object ends, required keys are checked in declared order: "missing field `k`";
//   absent defaulted keys keep the value the record was constructed with; absent optionals are
//   nullopt. Then the flattened parts are read, in declared order.
// - A value of another shape fails: "invalid type: {found}, expected struct Sample".
// - JSON (text, bytes, API body, and generic values from JSON) also takes a record without
//   flattened parts as an array of its field values in declared order. A short array gives the
//   missing trailing defaulted fields their defaults and fails on a missing required or optional
//   one: "invalid length 2, expected struct Sample with 4 elements"; a longer array fails the
//   same way with its own length, as a syntax error (the text goes on where the record has
//   ended, as a JSON value followed by more text does). YAML takes mappings only.
// - YAML: an empty plain value reads as an empty mapping / list / map where the value is
//   required and as absent where it is optional (std::optional); a text field takes any scalar
//   by its text; in a flattened part a plain number, boolean or null is not text.
// - Errors carry the key path to the failing value (decode::Error::path_text()).
//
// Value types read by the kit: bool ("a boolean"), every integer type with a range check
// ("invalid value: integer `70000`, expected u16"; fractions are "invalid type: floating point
// `1.5`, expected u32"), float/double (any number; beyond f32 becomes infinite), std::string and
// std::filesystem::path ("a string"), base::UtcTime (RFC 3339 text, "an RFC 3339 formatted date
// and time string"; unparsable text: "input contains invalid characters"), std::optional<T>
// (null is absent), std::vector<T> ("a sequence"), std::map and std::unordered_map with text
// keys ("a map"), json::Value (anything), enumerations with enum_names (below), records with
// describe_record, and any type T with the hooks `Result<void> kv_read(Input&, T&)` and `void
// kv_write(json::Writer&, const T&)` found by argument-dependent lookup.
//
// Enumerations: enum values 0..N-1 named by enum_names. JSON takes the text, or the generic
// notation {"name": null}; anything else fails with "expected value" (a syntax error, as the
// JSON reader's own). YAML takes a scalar's text or a tag "!name". A generic value (a leftover)
// takes the text or the position number ("variant index 0 <= i < N"; other kinds: "variant
// identifier"). Unknown text: "unknown variant `x`, expected `a` or `b`" / "one of ...".
//
// Header-only templates over decode::Input; thread-compatible (no shared state).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/decode/error.hpp"
#include "base/decode/input.hpp"
#include "base/decode/value_input.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/time.hpp"
#include "error/error.hpp"  // KV_TRY

namespace kelvane::decode {

template <typename T>
struct Tag {};

// ---------------------------------------------------------------------------------------------
// Declaring records

enum class Presence { Required, Default, Optional };
// How an absent optional field is written.
enum class Absent { Omit, Null };

template <typename T, typename M>
struct FieldDesc {
    std::string_view key;
    M T::*member;
    Presence presence;
    Absent absent;
};

template <typename T, typename M>
struct FlattenDesc {
    M T::*member;
};

template <typename T, typename M>
constexpr FieldDesc<T, M> required(std::string_view key, M T::*member) {
    return {key, member, Presence::Required, Absent::Omit};
}
template <typename T, typename M>
constexpr FieldDesc<T, M> defaulted(std::string_view key, M T::*member) {
    return {key, member, Presence::Default, Absent::Omit};
}
template <typename T, typename M>
constexpr FieldDesc<T, std::optional<M>> optional(std::string_view key, std::optional<M> T::*member,
                                                  Absent absent = Absent::Omit) {
    return {key, member, Presence::Optional, absent};
}
template <typename T, typename M>
constexpr FlattenDesc<T, M> flatten(M T::*member) {
    return {member};
}

template <typename F>
inline constexpr bool is_flatten_v = false;
template <typename T, typename M>
inline constexpr bool is_flatten_v<FlattenDesc<T, M>> = true;

template <typename T, typename... F>
struct RecordDesc {
    std::string_view name;
    std::tuple<F...> fields;
    static constexpr bool has_flatten = (is_flatten_v<F> || ...);
    static constexpr std::size_t field_count = ((is_flatten_v<F> ? 0 : 1) + ... + 0);
    static constexpr std::size_t flatten_count = sizeof...(F) - field_count;
};

template <typename T, typename... F>
constexpr RecordDesc<T, F...> record(std::string_view name, F... fields) {
    return {name, std::tuple<F...>(fields...)};
}

template <typename T>
concept Described = requires {
    describe_record(Tag<T>{});
};

template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires {
    enum_names(Tag<E>{});
};

template <typename T>
concept CustomCodec = requires(Input& in, T& v, json::Writer& w, const T& cv) {
    { kv_read(in, v) } -> std::same_as<Result<void>>;
    kv_write(w, cv);
};

// ---------------------------------------------------------------------------------------------
// Leftover entries of a record with flattened parts

class Leftovers {
public:
    Leftovers(Dialect dialect, Location location) : dialect_(dialect), location_(location) {}

    std::vector<json::Member>& entries() { return entries_; }
    const std::vector<json::Member>& entries() const { return entries_; }
    Dialect dialect() const { return dialect_; }

    // An error located where the enclosing object ended.
    Error error(std::string message) const {
        Error e;
        e.message = std::move(message);
        e.location = location_;
        return e;
    }

    // The value of the entry named `key`: nullopt when there is none, a duplicate-field error
    // when there are several. The entries stay as they are (every part sees all of them).
    Result<std::optional<json::Value>> take(std::string_view key) const {
        const json::Value* found = nullptr;
        for (const auto& m : entries_) {
            if (m.key != key) continue;
            if (found) return std::unexpected(error(duplicate_field(key)));
            found = &m.value;
        }
        if (!found) return std::optional<json::Value>();
        return std::optional<json::Value>(*found);
    }

    // Reads one generic value as T (errors located as above; the path says where inside).
    template <typename T>
    Result<void> read_as(const json::Value& v, T& out) const;

    // Reads the entries, as one mapping, into T (usually a record: keys it does not declare,
    // the tag among them, are skipped there).
    template <typename T>
    Result<void> read_rest(T& out) const;

    // The alternative a tag value selects: a text equal to one of `names`, or a non-negative
    // whole number below names.size().
    Result<std::size_t> variant_index(const json::Value& tag,
                                      std::span<const std::string_view> names) const {
        if (tag.is_string()) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] == tag.as_string()) return i;
            }
            return std::unexpected(error(unknown_variant(tag.as_string(), names)));
        }
        if (tag.is_uint()) {
            if (tag.as_uint() < names.size()) return static_cast<std::size_t>(tag.as_uint());
            return std::unexpected(
                error(invalid_value(found_unsigned(tag.as_uint()),
                                    fmt::format("variant index 0 <= i < {}", names.size()))));
        }
        return std::unexpected(error(invalid_type(describe(tag, dialect_), "variant identifier")));
    }

private:
    std::vector<json::Member> entries_;
    Dialect dialect_;
    Location location_;
};

// ---------------------------------------------------------------------------------------------
// Codecs: how one value type is read and written

template <typename T>
struct Codec;

template <typename T>
Result<void> read(Input& in, T& out) {
    return Codec<T>::read(in, out);
}
template <typename T>
void write(json::Writer& w, const T& v) {
    Codec<T>::write(w, v);
}

template <typename T>
Result<void> Leftovers::read_as(const json::Value& v, T& out) const {
    ValueInput in(v, dialect_, location_);
    return Codec<T>::read(in, out);
}

template <typename T>
Result<void> Leftovers::read_rest(T& out) const {
    ValueInput in(entries_, dialect_, location_);
    return Codec<T>::read(in, out);
}

namespace detail {

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

template <typename I>
constexpr std::string_view int_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1:
            return s ? "i8" : "u8";
        case 2:
            return s ? "i16" : "u16";
        case 4:
            return s ? "i32" : "u32";
        default:
            return s ? "i64" : "u64";
    }
}

}  // namespace detail

template <>
struct Codec<bool> {
    static Result<void> read(Input& in, bool& out) {
        KV_TRY(Kind k, in.peek());
        if (k != Kind::Bool) return detail::fail(in.invalid_type("a boolean"));
        KV_TRY(out, in.read_bool());
        return {};
    }
    static void write(json::Writer& w, bool v) { w.bool_value(v); }
};

template <typename I>
requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>) struct Codec<I> {
    static Result<void> read(Input& in, I& out) {
        constexpr std::string_view name = detail::int_name<I>();
        KV_TRY(Kind k, in.peek());
        if (k != Kind::Number) return detail::fail(in.invalid_type(name));
        Error at = in.error({});
        KV_TRY(json::Number n, in.read_number());
        switch (n.kind) {
            case json::Number::Kind::Double:
                at.message = invalid_type(found_float(n.d), name);
                return detail::fail(std::move(at));
            case json::Number::Kind::Int:
                if constexpr (std::is_signed_v<I>) {
                    if (n.i >= std::numeric_limits<I>::min()) {
                        out = static_cast<I>(n.i);
                        return {};
                    }
                }
                at.message = invalid_value(found_integer(n.i), name);
                return detail::fail(std::move(at));
            case json::Number::Kind::UInt:
                if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                    out = static_cast<I>(n.u);
                    return {};
                }
                at.message = invalid_value(found_unsigned(n.u), name);
                return detail::fail(std::move(at));
        }
        return {};
    }
    static void write(json::Writer& w, I v) {
        if constexpr (std::is_signed_v<I>) {
            w.int_value(v);
        } else {
            w.uint_value(v);
        }
    }
};

template <std::floating_point F>
struct Codec<F> {
    static Result<void> read(Input& in, F& out) {
        KV_TRY(Kind k, in.peek());
        if (k != Kind::Number) return detail::fail(in.invalid_type(sizeof(F) == 4 ? "f32" : "f64"));
        KV_TRY(json::Number n, in.read_number());
        double d = n.kind == json::Number::Kind::Double ? n.d
                   : n.kind == json::Number::Kind::Int  ? static_cast<double>(n.i)
                                                        : static_cast<double>(n.u);
        out = static_cast<F>(d);  // narrowing past the f32 range gives infinity
        return {};
    }
    static void write(json::Writer& w, F v) {
        if constexpr (sizeof(F) == 4) {
            w.float_value(v);
        } else {
            w.double_value(v);
        }
    }
};

template <>
struct Codec<std::string> {
    static Result<void> read(Input& in, std::string& out) {
        KV_TRY(std::string_view s, in.read_text("a string"));
        out.assign(s);
        return {};
    }
    static void write(json::Writer& w, const std::string& v) { w.string_value(v); }
};

// A path is written as the text of its bytes; the writer of a record whose paths may be
// ill-formed UTF-8 checks them first (to_json writes U+FFFD in their place).
template <>
struct Codec<std::filesystem::path> {
    static Result<void> read(Input& in, std::filesystem::path& out) {
        KV_TRY(std::string_view s, in.read_text("a string"));
        out = std::filesystem::path(std::string(s));
        return {};
    }
    static void write(json::Writer& w, const std::filesystem::path& v) {
        w.string_value(v.native());
    }
};

// Timestamps: RFC 3339 text with any offset, converted to UTC; written in UTC with "Z".
template <>
struct Codec<base::UtcTime> {
    static Result<void> read(Input& in, base::UtcTime& out) {
        KV_TRY_VOID(in.peek());  // locates errors at the value
        Error at = in.error({});
        KV_TRY(std::string_view s, in.read_text("an RFC 3339 formatted date and time string"));
        auto t = base::parse_rfc3339(s);
        if (!t) {
            at.message = "input contains invalid characters";
            return std::unexpected(std::move(at));
        }
        out = *t;
        return {};
    }
    static void write(json::Writer& w, const base::UtcTime& v) {
        w.string_value(base::format_rfc3339(v));
    }
};

template <>
struct Codec<json::Value> {
    static Result<void> read(Input& in, json::Value& out) {
        KV_TRY(out, in.read_value());
        return {};
    }
    static void write(json::Writer& w, const json::Value& v) { w.value(v); }
};

template <typename T>
struct Codec<std::optional<T>> {
    static Result<void> read(Input& in, std::optional<T>& out) {
        KV_TRY(Kind k, in.peek());
        if (k == Kind::Null && in.tag().empty()) {
            KV_TRY_VOID(in.read_null());
            out.reset();
            return {};
        }
        out.emplace();
        return Codec<T>::read(in, *out);
    }
    static void write(json::Writer& w, const std::optional<T>& v) {
        if (v) {
            Codec<T>::write(w, *v);
        } else {
            w.null_value();
        }
    }
};

template <typename T, typename A>
struct Codec<std::vector<T, A>> {
    static Result<void> read(Input& in, std::vector<T, A>& out) {
        KV_TRY(Kind k, in.peek());
        out.clear();
        if (in.empty_plain()) return in.read_null();
        if (k != Kind::Seq) return detail::fail(in.invalid_type("a sequence"));
        KV_TRY_VOID(in.begin_seq());
        out.reserve(4);  // most lists are short: spare the first regrowths
        for (std::size_t i = 0;; ++i) {
            KV_TRY(bool more, in.next_element());
            if (!more) return {};
            auto r = Codec<T>::read(in, out.emplace_back());
            if (!r) {
                r.error().add_index(i);
                return r;
            }
        }
    }
    static void write(json::Writer& w, const std::vector<T, A>& v) {
        w.begin_array();
        for (const auto& e : v) Codec<T>::write(w, e);
        w.end_array();
    }
};

namespace detail {

template <typename MapT>
struct MapCodec {
    using V = typename MapT::mapped_type;
    static Result<void> read(Input& in, MapT& out) {
        KV_TRY(Kind k, in.peek());
        out.clear();
        if (in.empty_plain()) return in.read_null();
        if (k != Kind::Map) return fail(in.invalid_type("a map"));
        KV_TRY_VOID(in.begin_map());
        std::string key;
        while (true) {
            KV_TRY(auto next, in.next_key("a string"));
            if (!next) return {};
            key.assign(*next);
            auto [it, inserted] = out.try_emplace(key);
            if (!inserted) it->second = V{};  // a later duplicate replaces
            auto r = Codec<V>::read(in, it->second);
            if (!r) {
                r.error().add_key(key);
                return r;
            }
        }
    }
    static void write(json::Writer& w, const MapT& m) {
        w.begin_object();
        for (const auto& [k, v] : m) {
            w.key(k);
            Codec<V>::write(w, v);
        }
        w.end_object();
    }
};

}  // namespace detail

template <typename V, typename C, typename A>
struct Codec<std::map<std::string, V, C, A>> : detail::MapCodec<std::map<std::string, V, C, A>> {};
template <typename V, typename H, typename E, typename A>
struct Codec<std::unordered_map<std::string, V, H, E, A>>
    : detail::MapCodec<std::unordered_map<std::string, V, H, E, A>> {};

// Enumerations ---------------------------------------------------------------------------------

template <NamedEnum E>
struct Codec<E> {
    static constexpr auto names = enum_names(Tag<E>{});

    static Result<void> select(Error at, std::string_view text, E& out) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == text) {
                out = static_cast<E>(i);
                return {};
            }
        }
        at.message = unknown_variant(text, names);
        return detail::fail(std::move(at));
    }

    static Result<void> read(Input& in, E& out) {
        KV_TRY(Kind k, in.peek());
        Error at = in.error({});
        switch (in.source()) {
            case Source::Json:
                if (k == Kind::String) {
                    KV_TRY(std::string_view s, in.read_string());
                    return select(at, s, out);
                }
                if (k == Kind::Map) return read_json_object(in, at, out);
                at.category = Category::Syntax;
                at.message = "expected value";
                return detail::fail(std::move(at));
            case Source::Yaml: {
                std::string_view tag = in.tag();
                if (tag.size() > 1 && tag[0] == '!' && (k == Kind::Null || in.empty_plain())) {
                    std::string name(tag.substr(1));
                    KV_TRY_VOID(in.skip());
                    return select(at, name, out);
                }
                if (k == Kind::Seq || k == Kind::Map) {
                    return detail::fail(in.invalid_type("variant identifier"));
                }
                KV_TRY(std::string_view s, in.read_text("variant identifier"));
                return select(at, s, out);
            }
            case Source::Value:
                if (k == Kind::String) {
                    KV_TRY(std::string_view s, in.read_string());
                    return select(at, s, out);
                }
                if (k == Kind::Number) {
                    KV_TRY(json::Number n, in.read_number());
                    if (n.kind == json::Number::Kind::UInt) {
                        if (n.u < names.size()) {
                            out = static_cast<E>(n.u);
                            return {};
                        }
                        at.message =
                            invalid_value(found_unsigned(n.u),
                                          fmt::format("variant index 0 <= i < {}", names.size()));
                        return detail::fail(std::move(at));
                    }
                    at.message = invalid_type(
                        n.kind == json::Number::Kind::Int ? found_integer(n.i) : found_float(n.d),
                        "variant identifier");
                    return detail::fail(std::move(at));
                }
                return detail::fail(in.invalid_type("variant identifier"));
        }
        return {};
    }

    // {"always": null}
    static Result<void> read_json_object(Input& in, Error at, E& out) {
        KV_TRY_VOID(in.begin_map());
        KV_TRY(auto key, in.next_key({}));
        if (!key) {
            at.category = Category::Syntax;
            at.message = "expected value";
            return detail::fail(std::move(at));
        }
        std::string name(*key);
        KV_TRY_VOID(select(in.error({}), name, out));
        KV_TRY(Kind vk, in.peek());
        if (vk != Kind::Null) return detail::fail(in.invalid_type("unit variant"));
        KV_TRY_VOID(in.read_null());
        KV_TRY(auto more, in.next_key({}));
        if (more) {
            Error e = in.error("expected `}`");
            e.category = Category::Syntax;
            return detail::fail(std::move(e));
        }
        return {};
    }

    static void write(json::Writer& w, E v) { w.string_value(names[static_cast<std::size_t>(v)]); }
};

// Types with their own hooks -------------------------------------------------------------------

template <CustomCodec T>
requires(!Described<T>) struct Codec<T> {
    static Result<void> read(Input& in, T& out) { return kv_read(in, out); }
    static void write(json::Writer& w, const T& v) { kv_write(w, v); }
};

// Records ---------------------------------------------------------------------------------------

template <typename T>
inline constexpr auto record_desc = describe_record(Tag<T>{});

namespace detail {

// Calls fn(index, field) for every field of a record description, in declared order (flattened
// parts included: the index counts them too).
template <typename Fields, typename Fn>
void for_each_field(const Fields& fields, Fn&& fn) {
    std::size_t index = 0;
    std::apply([&](const auto&... field) { (fn(index++, field), ...); }, fields);
}

template <typename T, typename M>
Result<void> read_member(Input& in, T& out, const FieldDesc<T, M>& f) {
    auto r = Codec<M>::read(in, out.*(f.member));
    if (!r) r.error().add_key(f.key);
    return r;
}

template <typename T>
Result<void> read_record_map(Input& in, T& out, std::string_view name) {
    constexpr auto& desc = record_desc<T>;
    using Desc = std::remove_cvref_t<decltype(desc)>;
    constexpr std::size_t n = std::tuple_size_v<decltype(desc.fields)>;
    std::array<bool, n> seen{};
    std::optional<Leftovers> leftovers;
    if constexpr (Desc::has_flatten) {
        leftovers.emplace(in.dialect(), Location{});
        leftovers->entries().reserve(8);
    }

    if (in.empty_plain()) {
        KV_TRY_VOID(in.read_null());
    } else {
        KV_TRY_VOID(in.begin_map());
        while (true) {
            KV_TRY(auto next, in.next_key("field identifier"));
            if (!next) break;
            const std::string_view key = *next;
            bool matched = false;
            Result<void> r;
            for_each_field(desc.fields, [&](std::size_t i, const auto& field) {
                if constexpr (!is_flatten_v<std::remove_cvref_t<decltype(field)>>) {
                    if (matched || field.key != key) return;
                    matched = true;
                    if (seen[i]) {
                        r = fail(in.error(duplicate_field(key)));
                        return;
                    }
                    seen[i] = true;
                    r = read_member(in, out, field);
                }
            });
            if (!r) return r;
            if (matched) continue;
            if constexpr (Desc::has_flatten) {
                std::string k(key);
                KV_TRY(json::Value v, in.read_value());
                leftovers->entries().push_back(json::Member{std::move(k), std::move(v)});
            } else {
                KV_TRY_VOID(in.skip());
            }
        }
    }
    Error at_end = in.error({});
    // Required keys, in declared order.
    std::optional<std::string_view> missing;
    for_each_field(desc.fields, [&](std::size_t i, const auto& field) {
        if constexpr (!is_flatten_v<std::remove_cvref_t<decltype(field)>>) {
            if (!missing && !seen[i] && field.presence == Presence::Required) missing = field.key;
        }
    });
    if (missing) {
        at_end.message = missing_field(*missing);
        return fail(std::move(at_end));
    }
    (void)name;
    if constexpr (Desc::has_flatten) {
        Leftovers lo(in.dialect(), at_end.location);
        lo.entries() = std::move(leftovers->entries());
        Result<void> r;
        for_each_field(desc.fields, [&](std::size_t, const auto& field) {
            if constexpr (is_flatten_v<std::remove_cvref_t<decltype(field)>>) {
                if (r) r = kv_read_flat(lo, out.*(field.member));
            }
        });
        if (!r) return r;
    }
    return {};
}

template <typename T>
Result<void> read_record_seq(Input& in, T& out, std::string_view name) {
    constexpr auto& desc = record_desc<T>;
    using Desc = std::remove_cvref_t<decltype(desc)>;
    auto expected = [&] {
        return fmt::format("struct {} with {} elements", name, Desc::field_count);
    };
    KV_TRY_VOID(in.begin_seq());
    std::size_t count = 0;
    bool closed = false;
    Result<void> r;
    for_each_field(desc.fields, [&](std::size_t, const auto& field) {
        if constexpr (!is_flatten_v<std::remove_cvref_t<decltype(field)>>) {
            if (!r) return;
            if (!closed) {
                auto more = in.next_element();
                if (!more) {
                    r = fail(more.error());
                    return;
                }
                closed = !*more;
            }
            if (closed) {
                if (field.presence != Presence::Default) {
                    r = fail(in.error(invalid_length(count, expected())));
                }
                return;
            }
            r = Codec<std::remove_cvref_t<decltype(out.*(field.member))>>::read(
                in, out.*(field.member));
            if (!r) r.error().add_index(count);
            ++count;
        }
    });
    if (!r) return r;
    if (closed) return {};
    KV_TRY(bool more, in.next_element());
    if (!more) return {};
    Error at = in.error({});
    while (more) {
        ++count;
        KV_TRY_VOID(in.skip());
        KV_TRY(more, in.next_element());
    }
    at.message = invalid_length(count, expected());
    at.category = Category::Syntax;
    return fail(std::move(at));
}

}  // namespace detail

// The members of a record, without braces, into the object being written.
template <typename T>
void write_members(json::Writer& w, const T& v) {
    detail::for_each_field(record_desc<T>.fields, [&](std::size_t, const auto& field) {
        if constexpr (is_flatten_v<std::remove_cvref_t<decltype(field)>>) {
            kv_write_flat(w, v.*(field.member));
        } else {
            const auto& m = v.*(field.member);
            if constexpr (requires { m.has_value(); }) {
                if (field.presence == Presence::Optional && field.absent == Absent::Omit &&
                    !m.has_value()) {
                    return;
                }
            }
            w.key(field.key);
            Codec<std::remove_cvref_t<decltype(m)>>::write(w, m);
        }
    });
}

template <Described T>
struct Codec<T> {
    static Result<void> read(Input& in, T& out) {
        constexpr auto& desc = record_desc<T>;
        using Desc = std::remove_cvref_t<decltype(desc)>;
        KV_TRY(Kind k, in.peek());
        if (k == Kind::Map || in.empty_plain()) return detail::read_record_map(in, out, desc.name);
        if constexpr (!Desc::has_flatten) {
            if (k == Kind::Seq && in.source() != Source::Yaml) {
                return detail::read_record_seq(in, out, desc.name);
            }
        }
        return detail::fail(in.invalid_type(fmt::format("struct {}", desc.name)));
    }
    static void write(json::Writer& w, const T& v) {
        w.begin_object();
        write_members(w, v);
        w.end_object();
    }
};

// Tagged parts ----------------------------------------------------------------------------------

// Reads a tagged union flattened into its owner: the entry `tag_key` among the leftovers selects
// the alternative (by its name in `names`, or by position number); the other entries are read as
// that alternative's record; `names` has one entry per alternative. Missing tag: "missing field
// `tag_key`"; twice: duplicate field.
template <typename... Alts>
Result<void> read_tagged(Leftovers& lo, std::string_view tag_key,
                         std::span<const std::string_view> names, std::variant<Alts...>& out) {
    KV_TRY(auto tag, lo.take(tag_key));
    if (!tag) return std::unexpected(lo.error(missing_field(tag_key)));
    KV_TRY(std::size_t index, lo.variant_index(*tag, names));
    Result<void> r;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((index == I ? (r = lo.read_rest(out.template emplace<I>()), 0) : 0), ...);
    }
    (std::index_sequence_for<Alts...>{});
    return r;
}

// Writes `tag_key` with the alternative's name, then the alternative's members.
template <typename... Alts>
void write_tagged(json::Writer& w, std::string_view tag_key,
                  std::span<const std::string_view> names, const std::variant<Alts...>& v) {
    w.key(tag_key);
    w.string_value(names[v.index()]);
    std::visit([&](const auto& alt) { write_members(w, alt); }, v);
}

// An optional flattened part: any failure of the part's reader gives nullopt, unreported.
template <typename M>
Result<void> kv_read_flat(Leftovers& lo, std::optional<M>& out) {
    M value{};
    if (kv_read_flat(lo, value)) {
        out = std::move(value);
    } else {
        out.reset();
    }
    return {};
}
template <typename M>
void kv_write_flat(json::Writer& w, const std::optional<M>& v) {
    if (v) kv_write_flat(w, *v);
}

}  // namespace kelvane::decode
