/*
 * Walks JSON text with one forward cursor, pos_, and hands out values piece by piece without
 * building a tree. peek classifies the next value by its first byte, and the caller then makes the
 * matching read or begin call, which relies on that check. Open containers sit on the frames_
 * stack: a begin call pushes, and next_key or next_element pops on the closing bracket, so a
 * nested value must be consumed before its parent is asked for the next item. An error leaves the
 * cursor and the stack where reading stopped, without going back to the start of the value.
 */
#include "base/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.hpp"

namespace kelvane::json {

Position position_of(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    Position p{1, 1};
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = static_cast<std::uint32_t>(offset - line_start + 1);
    return p;
}

std::unexpected<ReadError> Reader::fail(ErrorCategory c, std::string msg, std::size_t at) const {
    return std::unexpected(ReadError{c, std::move(msg), at});
}
// Reports at the cursor, so callers must leave pos_ on the offending byte before calling this.
std::unexpected<ReadError> Reader::syntax(std::string msg) const {
    return fail(ErrorCategory::Syntax, std::move(msg), pos_);
}
// End-of-input errors point just past the last byte, wherever the cursor stands.
std::unexpected<ReadError> Reader::eof(std::string msg) const {
    return fail(ErrorCategory::Eof, std::move(msg), text_.size());
}

void Reader::skip_ws() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        // These four bytes are all the whitespace JSON allows; anything else is left for the
        // caller to judge.
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++pos_;
    }
}

// Consumes only whitespace, so calling it twice gives the same answer. One byte decides the kind:
// "nope" is reported as Null here and refused by read_null.
ReadResult<ValueKind> Reader::peek() {
    skip_ws();
    token_ = pos_;
    if (pos_ >= text_.size()) return eof("EOF while parsing a value");
    switch (text_[pos_]) {
        case 'n':
            return ValueKind::Null;
        case 't':
        case 'f':
            return ValueKind::Bool;
        case '"':
            return ValueKind::String;
        case '[':
            return ValueKind::Array;
        case '{':
            return ValueKind::Object;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return ValueKind::Number;
        default:
            return syntax("expected value");
    }
}

// A text that stops inside the word is an Eof error, while a wrong letter is a Syntax error at
// that letter. What follows the word is not looked at: in "nullx" the x is left for the next
// structural call or finish to refuse.
ReadResult<void> Reader::expect_word(std::string_view word) {
    for (char c : word) {
        if (pos_ >= text_.size()) return eof("EOF while parsing a value");
        if (text_[pos_] != c) return syntax("expected ident");
        ++pos_;
    }
    return {};
}

ReadResult<void> Reader::read_null() { return expect_word("null"); }

ReadResult<bool> Reader::read_bool() {
    // Reads the byte without a bounds check, which the earlier successful peek makes possible.
    if (text_[pos_] == 't') {
        if (auto r = expect_word("true"); !r) return std::unexpected(r.error());
        return true;
    }
    if (auto r = expect_word("false"); !r) return std::unexpected(r.error());
    return false;
}

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Works in two passes: the cursor first walks the token by JSON's grammar, then from_chars
// converts exactly that range. The grammar pass is needed because from_chars accepts forms that
// JSON forbids, such as "1." or leading zeros.
ReadResult<Number> Reader::read_number() {
    const std::size_t start = pos_;
    const std::size_t n = text_.size();
    bool negative = false;
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (pos_ >= n) return eof("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return syntax("invalid number");
    if (text_[pos_] == '0') {
        ++pos_;
        // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the 1.
        if (pos_ < n && is_digit(text_[pos_])) return syntax("invalid number");
    } else {
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    // Stays true only without a fraction or exponent, so "1e2" becomes a Double although its value
    // is whole.
    bool integral = true;
    if (pos_ < n && text_[pos_] == '.') {
        integral = false;
        ++pos_;
        if (pos_ >= n) return eof("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return syntax("invalid number");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= n) return eof("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return syntax("invalid number");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    Number num{};
    if (integral) {
        if (negative) {
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(first, last, v);
            // A failure here means the integer does not fit in 64 bits; control then falls through
            // to the double conversion below. For example, -9223372036854775809 is one below the
            // smallest int64 and ends up as a Double.
            if (ec == std::errc() && p == last) {
                // Zero is filed under UInt to keep Int for values below zero. The sign of "-0" is
                // lost here, whereas "-0.0" is not integral and never reaches this branch.
                if (v >= 0) {  // "-0"
                    num.kind = Number::Kind::UInt;
                    num.u = 0;
                } else {
                    num.kind = Number::Kind::Int;
                    num.i = v;
                }
                return num;
            }
        } else {
            std::uint64_t v = 0;
            auto [p, ec] = std::from_chars(first, last, v);
            if (ec == std::errc() && p == last) {
                num.kind = Number::Kind::UInt;
                num.u = v;
                return num;
            }
        }
    }
    // Reached by fractions, exponents and integers too large for the 64-bit types.
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if ((ec != std::errc() && ec != std::errc::result_out_of_range) || p != last) {
        // The cursor is already past the token, so the error names its start explicitly.
        return fail(ErrorCategory::Syntax, "invalid number", start);
    }
    if (ec == std::errc::result_out_of_range || std::isinf(d)) {
        // Underflow to zero is a value; overflow is not.
        if (ec == std::errc::result_out_of_range && std::fabs(d) < 1.0) {
            d = negative ? -0.0 : 0.0;
        } else {
            return fail(ErrorCategory::Syntax, "number out of range", start);
        }
    }
    num.kind = Number::Kind::Double;
    num.d = d;
    return num;
}

namespace {

// Returns -1 for a non-digit, since 0 is a valid digit value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at s[0..n), or 0.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n) {
    unsigned char c = s[0];
    std::size_t len;
    char32_t cp;
    // Lead bytes 0xC0 and 0xC1 could only begin overlong forms, and those above 0xF4 only code
    // points past U+10FFFF, so they fall to the final branch together with stray continuation
    // bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // The bit pattern alone is not enough: E0 80 80 decodes to 0, an overlong form, and ED A0 80
    // decodes to 0xD800, a surrogate. Both are refused.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    // F4 90 80 80 decodes to 0x110000, one past the last code point, and is refused here.
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return len;
}

}  // namespace

// Scans runs of ordinary bytes and copies only once an escape turns up. Without one, buf is left
// untouched and the view points into the text; otherwise the view points into buf and holds only
// until buf is next changed, for instance by another call with the same buffer.
ReadResult<std::string_view> Reader::read_string(std::string& buf) {
    ++pos_;  // opening quote
    const std::size_t n = text_.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    // First byte of the run not yet copied to buf. It moves only after an escape, so multi-byte
    // characters simply extend the run.
    std::size_t start = pos_;
    bool escaped = false;
    while (true) {
        // Fast scan over plain ASCII, eight bytes at a time: stop at a word holding a quote, a
        // backslash, a control character or a non-ASCII byte.
        while (n - pos_ >= 8) {
            std::uint64_t w;
            // Copying through memcpy allows a load from an unaligned position.
            std::memcpy(&w, bytes + pos_, 8);
            constexpr std::uint64_t ones = 0x0101010101010101ull;
            constexpr std::uint64_t highs = 0x8080808080808080ull;
            // XOR turns a matching byte into zero, which the subtract-and-mask step below then
            // shows as a set high bit.
            const std::uint64_t quote = w ^ (ones * '"');
            const std::uint64_t slash = w ^ (ones * '\\');
            // Subtracting 0x20 from each byte sets the high bit for control characters, and w
            // itself supplies the high bits of non-ASCII bytes. Borrows between bytes can mark a
            // neighbour too, so the result only says that the word needs a closer look; the byte
            // loop below finds the position.
            const std::uint64_t special =
                ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | (w - ones * 0x20) | w;
            if (special & highs) break;
            pos_ += 8;
        }
        while (pos_ < n) {
            unsigned char c = bytes[pos_];
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++pos_;
        }
        if (pos_ >= n) return eof("EOF while parsing a string");
        unsigned char c = bytes[pos_];
        if (c == '"') {
            std::string_view out;
            if (escaped) {
                // Adds the tail after the last escape; for a\tb, buf already holds "a" and a tab,
                // and "b" is appended here.
                buf.append(text_.data() + start, pos_ - start);
                out = buf;
            } else {
                out = text_.substr(start, pos_ - start);
            }
            ++pos_;
            return out;
        }
        if (c < 0x20) {
            return syntax("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c >= 0x80) {
            std::size_t len = utf8_sequence(bytes + pos_, n - pos_);
            if (len == 0) return syntax("invalid unicode code point");
            pos_ += len;
            continue;
        }
        // Backslash.
        if (!escaped) {
            // Cleared at the first escape only, so leftovers from an earlier string go while
            // pieces of this one stay.
            buf.clear();
            escaped = true;
        }
        buf.append(text_.data() + start, pos_ - start);
        ++pos_;
        if (pos_ >= n) return eof("EOF while parsing a string");
        char e = text_[pos_++];
        switch (e) {
            case '"':
                buf.push_back('"');
                break;
            case '\\':
                buf.push_back('\\');
                break;
            case '/':
                buf.push_back('/');
                break;
            case 'b':
                buf.push_back('\b');
                break;
            case 'f':
                buf.push_back('\f');
                break;
            case 'n':
                buf.push_back('\n');
                break;
            case 'r':
                buf.push_back('\r');
                break;
            case 't':
                buf.push_back('\t');
                break;
            case 'u': {
                auto hex4 = [&]() -> ReadResult<char32_t> {
                    // Checked up front so that the four reads below need no bounds test.
                    if (n - pos_ < 4) return eof("EOF while parsing a string");
                    char32_t v = 0;
                    for (int i = 0; i < 4; ++i) {
                        int h = hex_value(text_[pos_]);
                        if (h < 0) return syntax("invalid escape");
                        v = (v << 4) | static_cast<char32_t>(h);
                        ++pos_;
                    }
                    return v;
                };
                auto first = hex4();
                if (!first) return std::unexpected(first.error());
                char32_t cp = *first;
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return syntax("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (n - pos_ < 2) return eof("EOF while parsing a string");
                    if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        return syntax("unexpected end of hex escape");
                    }
                    pos_ += 2;
                    auto second = hex4();
                    if (!second) return std::unexpected(second.error());
                    if (*second < 0xDC00 || *second > 0xDFFF) {
                        return syntax("lone leading surrogate in hex escape");
                    }
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                }
                base::append_utf8(buf, cp);
                break;
            }
            default:
                // Steps back onto the escape letter so the error offset names it.
                --pos_;
                return syntax("invalid escape");
        }
        start = pos_;
    }
}

ReadResult<void> Reader::open(bool object) {
    // With a limit of 127, the 128th nested container is refused before its bracket is consumed or
    // a frame is pushed.
    if (static_cast<int>(frames_.size()) >= depth_limit_) {
        return syntax("recursion limit exceeded");
    }
    ++pos_;
    frames_.push_back(Frame{true, object});
    return {};
}

ReadResult<void> Reader::begin_object() { return open(true); }
ReadResult<void> Reader::begin_array() { return open(false); }

// Needs an open object on top of the stack. The caller must consume the member's value before
// calling again, because after the first key this expects a comma or the closing brace.
ReadResult<std::optional<std::string_view>> Reader::next_key(std::string& buf) {
    skip_ws();
    token_ = pos_;
    if (pos_ >= text_.size()) return eof("EOF while parsing an object");
    char c = text_[pos_];
    if (frames_.back().first) {
        if (c == '}') {
            ++pos_;
            frames_.pop_back();
            return std::nullopt;
        }
    } else {
        if (c == '}') {
            ++pos_;
            frames_.pop_back();
            return std::nullopt;
        }
        if (c != ',') return syntax("expected `,` or `}`");
        ++pos_;
        skip_ws();
        // Moves the token start from the comma to the key.
        token_ = pos_;
        if (pos_ >= text_.size()) return eof("EOF while parsing a value");
        c = text_[pos_];
        if (c == '}') return syntax("trailing comma");
    }
    if (c != '"') return syntax("key must be a string");
    frames_.back().first = false;
    auto key = read_string(buf);
    if (!key) return std::unexpected(key.error());
    skip_ws();
    if (pos_ >= text_.size()) return eof("EOF while parsing an object");
    if (text_[pos_] != ':') return syntax("expected `:`");
    ++pos_;
    return std::optional<std::string_view>(*key);
}

// Checks only the separators, not that a value really starts here: for "[,1]" it returns true and
// the following peek reports the error.
ReadResult<bool> Reader::next_element() {
    skip_ws();
    token_ = pos_;
    if (pos_ >= text_.size()) return eof("EOF while parsing a list");
    char c = text_[pos_];
    if (c == ']') {
        ++pos_;
        frames_.pop_back();
        return false;
    }
    if (frames_.back().first) {
        frames_.back().first = false;
        return true;
    }
    if (c != ',') return syntax("expected `,` or `]`");
    ++pos_;
    skip_ws();
    token_ = pos_;
    if (pos_ >= text_.size()) return eof("EOF while parsing a value");
    if (text_[pos_] == ']') return syntax("trailing comma");
    return true;
}

ReadResult<void> Reader::skip_value() {
    // Iterative: the open containers live in `frames_`, so depth costs no stack.
    const std::size_t base = frames_.size();
    // Receives unescaped keys and strings, which are read only to check them and then dropped.
    std::string scratch;
    bool need_value = true;
    while (true) {
        if (need_value) {
            auto kind = peek();
            if (!kind) return std::unexpected(kind.error());
            switch (*kind) {
                case ValueKind::Null:
                    if (auto r = read_null(); !r) return r;
                    break;
                case ValueKind::Bool:
                    if (auto r = read_bool(); !r) return std::unexpected(r.error());
                    break;
                case ValueKind::Number:
                    if (auto r = read_number(); !r) return std::unexpected(r.error());
                    break;
                case ValueKind::String:
                    if (auto r = read_string(scratch); !r) return std::unexpected(r.error());
                    break;
                case ValueKind::Array:
                    if (auto r = begin_array(); !r) return r;
                    break;
                case ValueKind::Object:
                    if (auto r = begin_object(); !r) return r;
                    break;
            }
        }
        // A scalar at the start returns here at once. For [1,{}] the depth goes up by one, then
        // two at the inner object, and back down as each bracket closes, and this test holds only
        // after the final one.
        if (frames_.size() == base) return {};
        if (frames_.back().object) {
            auto key = next_key(scratch);
            if (!key) return std::unexpected(key.error());
            // False when a container has just closed; the next round then skips reading a value
            // and asks the parent for its next item.
            need_value = key->has_value();
        } else {
            auto more = next_element();
            if (!more) return std::unexpected(more.error());
            need_value = *more;
        }
    }
}

// Looks only at the remaining text, not at frames_, so the caller must have read the top-level
// value to its end first.
ReadResult<void> Reader::finish() {
    skip_ws();
    if (pos_ < text_.size()) return syntax("trailing characters");
    return {};
}

}  // namespace kelvane::json
