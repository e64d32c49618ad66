// json::Reader: a pull reader over JSON text.
//
// The caller asks for the next value's kind (`peek`) and then reads it: a scalar, or the members
// of an object / elements of an array one by one. Nothing is buffered beyond the current token,
// so a typed record reader runs straight over the text. Strings are checked as UTF-8.
//
//   json::Reader r(text);
//   KV_TRY(auto kind, r.peek());                  // ValueKind::Object
//   KV_TRY_VOID(r.begin_object());
//   std::string buf;
//   while (true) {
//       KV_TRY(auto key, r.next_key(buf));        // std::optional<std::string_view>
//       if (!key) break;                          // '}' consumed
//       KV_TRY_VOID(r.skip_value());
//   }
//   KV_TRY_VOID(r.finish());                      // only whitespace may follow
//
// Refuses: nesting deeper than the depth limit, 127 objects/arrays unless the reader is given
// another ("recursion limit exceeded"), anything but
// whitespace after the value ("trailing characters"), invalid UTF-8 and control characters in
// strings, numbers outside JSON's grammar. Integers (no fraction, no exponent) stay apart from
// fractions; an integer beyond 64 bits is read as a double. `skip_value` does not recurse.
//
// Errors carry a category (syntax, end of input, data: the last is for callers that build on the
// reader) and the byte offset they refer to; `position` turns an offset into line and column.
// Not thread-safe; the text must outlive the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::json {

enum class ErrorCategory { Syntax, Eof, Data };

struct ReadError {
    ErrorCategory category;
    std::string message;  // without position
    std::size_t offset;   // byte offset the message refers to
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

struct Position {
    std::uint32_t line = 0;    // 1-based
    std::uint32_t column = 0;  // 1-based, in bytes
    bool operator==(const Position&) const = default;
};

// Line and column of byte `offset` in `text`.
Position position_of(std::string_view text, std::size_t offset);

enum class ValueKind { Null, Bool, Number, String, Array, Object };

struct Number {
    enum class Kind { Int, UInt, Double } kind;  // Int only for negative whole numbers
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
};

class Reader {
public:
    static constexpr int max_depth = 127;

    // `depth_limit`: the most objects and arrays open at once.
    explicit Reader(std::string_view text, int depth_limit = max_depth)
        : text_(text), depth_limit_(depth_limit) {}

    // Kind of the next value; fails at end of input or on a character that starts no value.
    ReadResult<ValueKind> peek();

    // Scalars. Precondition: `peek` returned the matching kind.
    ReadResult<void> read_null();
    ReadResult<bool> read_bool();
    ReadResult<Number> read_number();
    // The string's content: a view into the text when it has no escapes, else into `buf`.
    ReadResult<std::string_view> read_string(std::string& buf);

    // Containers. Precondition: `peek` returned Object (Array).
    ReadResult<void> begin_object();
    // The next member's key (its ':' consumed) or nullopt after consuming '}'.
    ReadResult<std::optional<std::string_view>> next_key(std::string& buf);
    ReadResult<void> begin_array();
    // True when another element follows; false after consuming ']'.
    ReadResult<bool> next_element();

    // Skips the next value whole, without recursion.
    ReadResult<void> skip_value();

    // After the top-level value: only whitespace may follow.
    ReadResult<void> finish();

    // Start of the last token looked at (the value, key or bracket), and the current offset.
    std::size_t token_offset() const { return token_; }
    std::size_t offset() const { return pos_; }
    Position position(std::size_t offset) const { return position_of(text_, offset); }
    std::string_view text() const { return text_; }
    int depth() const { return static_cast<int>(frames_.size()); }

private:
    void skip_ws();
    ReadResult<void> expect_word(std::string_view word);
    ReadResult<void> open(bool object);
    std::unexpected<ReadError> fail(ErrorCategory c, std::string msg, std::size_t at) const;
    std::unexpected<ReadError> syntax(std::string msg) const;
    std::unexpected<ReadError> eof(std::string msg) const;

    std::string_view text_;
    int depth_limit_;
    std::size_t pos_ = 0;
    std::size_t token_ = 0;
    struct Frame {
        bool first;   // no member read yet
        bool object;  // '{' rather than '['
    };
    std::vector<Frame> frames_;
};

}  // namespace kelvane::json
