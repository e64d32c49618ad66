// yaml::Reader: a YAML stream read with libyaml's event API into a flat node tree.
//
// We build our own document from the events so that every node keeps what the record readers
// need: its mark (line and column), whether a scalar was plain (a quoted or block scalar is always
// text; a plain one resolves by the YAML 1.2 core schema), its tag as written ("!variant"), and
// anchors resolved to the node they name (aliases stay aliases; readers follow them under a cap).
//
//   yaml::Stream s = yaml::load(text);
//   if (s.error_before) ...;                  // the parser failed before any document began
//   if (!s.document) ...;                     // no document at all
//   const yaml::Document& d = *s.document;    // the first document (maybe cut short: d.error)
//   if (s.second_document) ...;               // a second document follows the first
//
// Only the first document is built; parsing stops at the start of a second one. Nesting deeper
// than 128 mappings/sequences ends the document with "recursion limit exceeded" (no recursion
// here: the tree is flat, children follow their parent in document order). A parse error inside
// the first document keeps the nodes read so far, their open containers marked truncated, and
// records the parser's message in `error`.
// Plain values; thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::yaml {

constexpr int max_depth = 128;

struct Mark {
    std::uint32_t line = 0;    // 1-based
    std::uint32_t column = 0;  // 1-based
};

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping, Alias };

struct Node {
    NodeKind kind = NodeKind::Scalar;
    bool plain = false;                          // scalar written without quotes or block indicator
    bool truncated = false;                      // container cut short by a parse error
    std::uint32_t size = 1;                      // nodes in this subtree, itself included
    std::uint32_t target = 0;                    // alias: the anchored node
    std::uint32_t text_begin = 0, text_len = 0;  // scalar text in Document::pool
    std::uint32_t tag_begin = 0, tag_len = 0;    // tag as resolved by libyaml ("!variant")
    Mark mark;
};

struct SyntaxError {
    std::string message;  // the parser's whole text, positions included
};

struct Document {
    std::vector<Node> nodes;  // nodes[0] is the root (when any)
    std::string pool;
    std::optional<SyntaxError> error;
    std::size_t source_size = 0;  // bytes of the whole text it was read from

    std::string_view text(const Node& n) const { return {pool.data() + n.text_begin, n.text_len}; }
    std::string_view tag(const Node& n) const { return {pool.data() + n.tag_begin, n.tag_len}; }
};

struct Stream {
    std::optional<SyntaxError> error_before;  // before the first document began
    std::optional<Document> document;         // the first document
    bool second_document = false;
    std::optional<SyntaxError> error_after;  // after the first document ended
};

Stream load(std::string_view text);

// YAML 1.2 core schema for a plain scalar.
enum class Plain { Null, Bool, Int, UInt, Float, String };
struct Resolved {
    Plain kind = Plain::String;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
};
Resolved resolve_plain(std::string_view text);

}  // namespace kelvane::yaml
