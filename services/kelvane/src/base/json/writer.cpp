/*
 * Builds JSON text by appending to one string. Each value and key first passes through
 * before_value, which decides whether a comma and, in pretty style, a line break go in front. It
 * works from has_items_, a stack with one flag per open container, and after_key_, which key sets
 * and the next value clears. The begin methods push onto the stack and close pops it, so the calls
 * must pair up. Strings are escaped by append_quoted; floating-point numbers go through
 * format_floating and shortest.
 */
#include "base/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.hpp"

namespace kelvane::json {

namespace {

// Rewrites the shortest round-trip digits of to_chars(scientific) into a plain decimal text when
// the exponent is moderate (as people write numbers) and into "1e20"/"1e-7" form otherwise.
std::string shortest(const char* sci, std::size_t len) {
    std::string_view s(sci, len);
    std::string out;
    if (!s.empty() && s[0] == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    auto epos = s.find('e');
    std::string_view mant = s.substr(0, epos);
    // The exponent text keeps its sign and zero padding, such as +02 or -07, which atoi accepts.
    int exp = std::atoi(std::string(s.substr(epos + 1)).c_str());
    std::string digits;
    for (char c : mant) {
        if (c != '.') digits.push_back(c);
    }
    // value = 0.digits * 10^(exp+1)
    const int point = exp + 1;  // digits before the decimal point
    const int nd = static_cast<int>(digits.size());
    // Plain notation covers exponents -5 to 16. For 1.25e+02 the digits are 125 and point is 3,
    // giving 125.0; 1.25e+01 gives 12.5; 1e-05 has point -4, so four zeros follow "0." and the
    // result is 0.00001.
    if (exp >= -5 && exp < 17) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= nd) {
            out += digits;
            out.append(static_cast<std::size_t>(point - nd), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    // Outside that range 1.5e+20 becomes 1.5e20, and 1e-07 becomes 1e-7.
    out += digits[0];
    if (nd > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp);
    return out;
}

// A template, so that to_chars sees the original type: 0.1f gives 0.1, while the same number
// widened to double would give 0.10000000149011612.
template <typename F>
std::string format_floating(F f) {
    if (!std::isfinite(f)) return "null";
    if (f == 0) return std::signbit(f) ? "-0.0" : "0.0";
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    (void)ec;
    return shortest(buf, static_cast<std::size_t>(p - buf));
}

}  // namespace

std::string format_double(double d) { return format_floating(d); }
std::string format_float(float f) { return format_floating(f); }

void append_quoted(std::string& out, std::string_view s) {
    // Declared outside the loop because s may refer to it for the rest of the function.
    std::string lossy;
    for (unsigned char c : s) {
        // The first non-ASCII byte triggers one check of the whole string; pure ASCII text skips
        // it.
        if (c >= 0x80) {
            if (!base::is_valid_utf8(s)) {
                lossy = base::to_utf8_lossy(s);
                s = lossy;
            }
            break;
        }
    }
    out.push_back('"');
    // Start of the bytes not yet copied. In a"b the quote at index 1 flushes a, writes the escape
    // and moves run to 2; the final append adds b.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        // Room for the backslash, the u, four hex digits and the terminating zero.
        char ubuf[7];
        switch (c) {
            case '"':
                esc = "\\\"";
                break;
            case '\\':
                esc = "\\\\";
                break;
            case '\b':
                esc = "\\b";
                break;
            case '\f':
                esc = "\\f";
                break;
            case '\n':
                esc = "\\n";
                break;
            case '\r':
                esc = "\\r";
                break;
            case '\t':
                esc = "\\t";
                break;
            default:
                if (c < 0x20) {
                    std::snprintf(ubuf, sizeof ubuf, "\\u%04x", c);
                    esc = ubuf;
                }
        }
        if (esc) {
            out.append(s.data() + run, i - run);
            out += esc;
            run = i + 1;
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void Writer::newline_indent(std::size_t level) {
    out_.push_back('\n');
    out_.append(level * 2, ' ');
}

// A value after a key gets no separator, since key already placed the comma and indent for the
// pair. With no container open, nothing is written either.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
    if (style_ == Style::Pretty) newline_indent(has_items_.size());
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    // Pushed after before_value, so that the parent's flag decides the separator in front of the
    // brace.
    has_items_.push_back(false);
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    has_items_.push_back(false);
}

// Popping before the indent puts the bracket at the parent's level. A container must be open,
// since back() on an empty vector is undefined.
void Writer::close(char c) {
    bool had = has_items_.back();
    has_items_.pop_back();
    if (had && style_ == Style::Pretty) newline_indent(has_items_.size());
    out_.push_back(c);
}

void Writer::end_object() { close('}'); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
    before_value();
    append_quoted(out_, k);
    out_ += style_ == Style::Pretty ? ": " : ":";
    // Set only after before_value has run, which would otherwise clear it and skip the key's own
    // comma.
    after_key_ = true;
}

void Writer::null_value() {
    before_value();
    out_ += "null";
}
void Writer::bool_value(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}
void Writer::int_value(std::int64_t i) {
    before_value();
    // The longest int64 text, the minimum with its sign, takes 20 characters.
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, i);
    (void)ec;
    out_.append(buf, p);
}
void Writer::uint_value(std::uint64_t u) {
    before_value();
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, u);
    (void)ec;
    out_.append(buf, p);
}
void Writer::double_value(double d) {
    before_value();
    out_ += format_double(d);
}
void Writer::float_value(float f) {
    before_value();
    out_ += format_float(f);
}
void Writer::string_value(std::string_view s) {
    before_value();
    append_quoted(out_, s);
}
// The text goes in unchanged, so pretty style does not re-indent it.
void Writer::raw_value(std::string_view json) {
    before_value();
    out_ += json;
}

// Recurses into arrays and objects, writing members in stored order, duplicate keys included.
void Writer::value(const Value& v) {
    switch (v.type()) {
        case Type::Null:
            null_value();
            break;
        case Type::Bool:
            bool_value(v.as_bool());
            break;
        case Type::Int:
            int_value(v.as_int());
            break;
        case Type::UInt:
            uint_value(v.as_uint());
            break;
        case Type::Double:
            double_value(v.as_double());
            break;
        case Type::String:
            string_value(v.as_string());
            break;
        case Type::Array:
            begin_array();
            for (const auto& e : v.as_array()) value(e);
            end_array();
            break;
        case Type::Object:
            begin_object();
            for (const auto& m : v.as_object()) {
                key(m.key);
                value(m.value);
            }
            end_object();
            break;
    }
}

std::string to_string(const Value& v, Style style) {
    Writer w(style);
    w.value(v);
    return std::move(w).take();
}

}  // namespace kelvane::json
