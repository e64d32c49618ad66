/*
 * Renders Handlebars-like templates: a parser turns the text into a tree of nodes, and a renderer
 * walks the tree over a JSON context and collects the output. The parser lexes each tag into
 * tokens and adds nodes to the innermost open block. Unknown helpers and wrong argument counts
 * fail there, so the renderer takes names and counts for granted. The renderer keeps a stack of
 * frames for `this` and `../` and counts steps and output bytes against limits. Both halves report
 * failure by a private exception, which becomes an error text before it leaves TemplateEngine.
 */
#include "manifest/template.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace kelvane::manifest {

namespace {

constexpr std::string_view kTarget = "kelvane::manifest::template";
// Bounds the recursion of the parser and the renderer. Blocks and sub-expressions are counted
// apart, each up to 64 levels; the 65th is refused.
constexpr int kMaxDepth = 64;  // blocks and sub-expressions

// ---------------------------------------------------------------- syntax tree

struct Path {
    // When set, the first segment is the variable's name: @root.a has the segments root and a, and
    // @../index has `up` 1 and the segment index.
    bool data = false;                  // @index, @key, @first, @last, @root
    std::size_t up = 0;                 // leading ../
    std::vector<std::string> segments;  // empty: `this` (or the data variable alone)
};

struct Call;

// `kind` says which of the other fields counts. The default, a Literal with an empty value, stands
// for null.
struct Expr {
    enum class Kind { Literal, Path, Call } kind = Kind::Literal;
    json::Value literal;
    Path path;
    // Held by pointer because Call contains Expr in turn, so neither type could hold the other
    // directly by value.
    std::shared_ptr<const Call> call;
};

struct Call {
    std::string name;
    std::vector<Expr> params;
    std::vector<std::pair<std::string, Expr>> hash;
    std::size_t pos = 0;
};

struct Node;
using Nodes = std::vector<Node>;

struct Node {
    enum class Kind { Text, Output, Block } kind = Kind::Text;
    std::string text;    // Text
    Expr expr;           // Output
    bool escape = true;  // Output
    Call call;           // Block: the block helper with its arguments
    Nodes body;          // Block
    Nodes inverse;       // Block: after {{else}}
};

// ---------------------------------------------------------------- errors and positions

struct ParseError {
    std::string message;
};

std::string position(std::string_view tpl, std::size_t offset) {
    offset = std::min(offset, tpl.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        auto c = static_cast<unsigned char>(tpl[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return fmt::format("line {}, column {}", line, column);
}

// ---------------------------------------------------------------- helpers table

enum class HelperKind { Block, Inline };

// What the parser needs to accept or refuse a use of a helper; the behaviour itself is in
// Renderer::call and Renderer::block.
struct HelperSpec {
    std::string_view name;
    HelperKind kind;
    std::size_t min_args;
    std::size_t max_args;  // SIZE_MAX: no upper bound
};

constexpr std::size_t kAny = SIZE_MAX;

// A name added here also needs its own branch in the renderer: call gives null for an inline name
// it does not know, and block treats a name other than if, unless and with as each.
constexpr std::array<HelperSpec, 16> kHelpers{{
    {"if", HelperKind::Block, 1, 1},
    {"unless", HelperKind::Block, 1, 1},
    {"each", HelperKind::Block, 1, 1},
    {"with", HelperKind::Block, 1, 1},
    {"lookup", HelperKind::Inline, 2, 2},
    {"log", HelperKind::Inline, 1, kAny},
    {"eq", HelperKind::Inline, 2, 2},
    {"ne", HelperKind::Inline, 2, 2},
    {"gt", HelperKind::Inline, 2, 2},
    {"gte", HelperKind::Inline, 2, 2},
    {"lt", HelperKind::Inline, 2, 2},
    {"lte", HelperKind::Inline, 2, 2},
    {"and", HelperKind::Inline, 2, kAny},
    {"or", HelperKind::Inline, 2, kAny},
    {"not", HelperKind::Inline, 1, 1},
    {"len", HelperKind::Inline, 1, 1},
}};

const HelperSpec* find_helper(std::string_view name) {
    for (const auto& h : kHelpers) {
        if (h.name == name) return &h;
    }
    return nullptr;
}

// Knows two shapes, an exact count and an open upper end, which are the ones in the table. A range
// of 1 to 2 would read as "at least 1 argument".
std::string arity_text(const HelperSpec& h) {
    auto plural = [](std::size_t n) { return n == 1 ? "argument" : "arguments"; };
    if (h.min_args == h.max_args) return fmt::format("{} {}", h.min_args, plural(h.min_args));
    return fmt::format("at least {} {}", h.min_args, plural(h.min_args));
}

// ---------------------------------------------------------------- expression lexer

struct Token {
    enum class Kind { Word, String, Number, LParen, RParen, Equals } kind;
    std::string text;
    json::Value number;
    std::size_t pos;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Accepts an optional minus, digits, and optionally a point with digits after it. So -1.5 passes,
// while "1.", ".5" and "1e3" do not and stay words, which are later read as paths.
bool looks_like_number(std::string_view w) {
    std::size_t i = 0;
    if (i < w.size() && w[i] == '-') ++i;
    std::size_t digits = i;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
    if (i == digits) return false;
    if (i < w.size() && w[i] == '.') {
        std::size_t frac = ++i;
        while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
        if (i == frac) return false;
    }
    return i == w.size();
}

// A number literal (already checked by looks_like_number): whole numbers stay integers while
// they fit in 64 bits.
json::Value number_value(std::string_view w) {
    const char* first = w.data();
    const char* last = w.data() + w.size();
    if (w.find('.') == std::string_view::npos) {
        // The sign picks the type: a negative number needs the signed one, and the unsigned one
        // covers 0 to 2^64-1. A failed conversion falls through to double, so 18446744073709551616
        // becomes about 1.8e19.
        if (w.front() == '-') {
            long long v = 0;
            if (auto r = std::from_chars(first, last, v); r.ec == std::errc())
                return json::Value(v);
        } else {
            unsigned long long v = 0;
            if (auto r = std::from_chars(first, last, v); r.ec == std::errc())
                return json::Value(v);
        }
    }
    double d = 0;
    std::from_chars(first, last, d);
    return json::Value(d);
}

// The contents of one mustache, from `begin` up to its closing delimiter.
struct Mustache {
    std::vector<Token> tokens;
    std::size_t end = 0;       // offset just past the closing delimiter
    bool strip_right = false;  // `~` before the closing delimiter
};

// Made for a single parse: it keeps a view of the template, builds the tree in its members, and
// parse moves the tree out. Errors leave the nested methods as exceptions, so these need no status
// result.
class Parser {
public:
    explicit Parser(std::string_view tpl) : tpl_(tpl) {}

    std::expected<Nodes, ParseError> parse();

private:
    // A block whose closing tag has not come yet. Its node is filled here and moves into the
    // parent's list only when the block closes.
    struct Open {
        Node node;
        std::size_t pos;
        bool in_inverse = false;
        bool chained = false;  // opened by {{else if ...}}; closed with its parent
    };

    [[noreturn]] void fail(std::size_t pos, std::string_view what) {
        throw ParseError{fmt::format("{} at {}", what, position(tpl_, pos))};
    }

    // The list that receives the next node: the root outside blocks, else the body or, after an
    // else, the inverse of the innermost open block. Fetch it anew after the stack has changed,
    // since the reference may then be stale.
    Nodes& current() {
        if (stack_.empty()) return root_;
        auto& top = stack_.back();
        return top.in_inverse ? top.node.inverse : top.node.body;
    }

    void add_text(std::string text) {
        // A `~` before the last closing delimiter asked for the leading blanks to go. The request
        // is spent on this text even when it is empty, so it does not reach past the next tag.
        if (strip_next_) {
            auto it = std::find_if_not(text.begin(), text.end(), is_blank);
            text.erase(text.begin(), it);
            strip_next_ = false;
        }
        if (text.empty()) return;
        auto& nodes = current();
        // Neighbouring texts are joined, so a comment or an escaped mustache inside a text adds no
        // extra node, and strip_previous finds all the blanks before a tag in the last node.
        if (!nodes.empty() && nodes.back().kind == Node::Kind::Text) {
            nodes.back().text += text;
        } else {
            Node n;
            n.kind = Node::Kind::Text;
            n.text = std::move(text);
            nodes.push_back(std::move(n));
        }
    }

    // `~` after an opening delimiter strips the blanks before it.
    void strip_previous() {
        auto& nodes = current();
        if (nodes.empty() || nodes.back().kind != Node::Kind::Text) return;
        auto& t = nodes.back().text;
        while (!t.empty() && is_blank(t.back())) t.pop_back();
        if (t.empty()) nodes.pop_back();
    }

    Mustache lex(std::size_t from, std::size_t open_pos, bool triple);
    Expr parse_param(const std::vector<Token>& toks, std::size_t& i, int depth);
    Call parse_call(const std::vector<Token>& toks, std::size_t& i, int depth, bool sub);
    Expr path_expr(const Token& t);
    void check_arity(const Call& c);
    std::size_t tag(std::size_t open);
    std::size_t raw_block(std::size_t open);
    std::size_t comment(std::size_t open, std::size_t body);
    void add_output(Expr e, bool escape);
    Expr output_expr(const std::vector<Token>& toks, std::size_t pos);
    void open_block(const std::vector<Token>& toks, std::size_t pos, bool chained);
    void close_block(const std::vector<Token>& toks, std::size_t pos);
    void else_tag(const std::vector<Token>& toks, std::size_t pos);

    std::string_view tpl_;
    Nodes root_;
    std::vector<Open> stack_;
    bool strip_next_ = false;
};

// Turns the content of one tag into tokens. The closing delimiter is only looked for outside
// strings and brackets, so a string may contain }}. `open_pos` is where the tag began and where an
// unclosed tag is reported.
Mustache Parser::lex(std::size_t i, std::size_t open_pos, bool triple) {
    Mustache m;
    std::string_view close = triple ? "}}}" : "}}";
    while (true) {
        while (i < tpl_.size() && is_blank(tpl_[i])) ++i;
        if (i >= tpl_.size())
            fail(open_pos, "unclosed expression (no matching '" + std::string(close) + "')");
        if (tpl_.compare(i, close.size(), close) == 0) {
            m.end = i + close.size();
            return m;
        }
        if (tpl_[i] == '~' && tpl_.compare(i + 1, close.size(), close) == 0) {
            m.strip_right = true;
            m.end = i + 1 + close.size();
            return m;
        }
        char c = tpl_[i];
        std::size_t start = i;
        if (c == '(' || c == ')' || c == '=') {
            m.tokens.push_back({c == '('   ? Token::Kind::LParen
                                : c == ')' ? Token::Kind::RParen
                                           : Token::Kind::Equals,
                                std::string(1, c),
                                {},
                                start});
            ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            std::string s;
            ++i;
            while (true) {
                if (i >= tpl_.size()) fail(start, "unterminated string literal");
                // Only the quote in use can be escaped; other backslashes, also one before the
                // other kind of quote, stay in the text.
                if (tpl_[i] == '\\' && i + 1 < tpl_.size() && tpl_[i + 1] == c) {
                    s += c;
                    i += 2;
                } else if (tpl_[i] == c) {
                    ++i;
                    break;
                } else {
                    s += tpl_[i++];
                }
            }
            m.tokens.push_back({Token::Kind::String, std::move(s), {}, start});
            continue;
        }
        // A brace that starts no closing delimiter cannot begin a token. In a triple tag it is
        // reported as the missing '}}}', as for {{{a}}.
        if (c == '}') {
            if (triple) fail(open_pos, "unclosed expression (no matching '}}}')");
            fail(i, "unexpected '}'");
        }
        if (c == '|') fail(i, "block parameters are not supported");
        // A word: a path, a helper name, a keyword or a number; `[...]` segments may hold anything
        // but ']'.
        std::string word;
        while (i < tpl_.size()) {
            char d = tpl_[i];
            if (d == '[') {
                auto endb = tpl_.find(']', i + 1);
                if (endb == std::string_view::npos) fail(i, "unclosed '[' in a path");
                // The brackets are copied along with their content, so path_expr can still tell
                // that separators inside them do not split: a.[b.c] has the segments a and b.c.
                word.append(tpl_.substr(i, endb + 1 - i));
                i = endb + 1;
                continue;
            }
            if (is_blank(d) || d == '(' || d == ')' || d == '=' || d == '}' || d == '"' ||
                d == '\'' || d == '|')
                break;
            if (d == '~' && tpl_.compare(i + 1, close.size(), close) == 0) break;
            word += d;
            ++i;
        }
        // Only a word that is a number as a whole becomes one: 0 is a literal, items.0 is a path.
        if (looks_like_number(word)) {
            m.tokens.push_back({Token::Kind::Number, word, number_value(word), start});
        } else {
            m.tokens.push_back({Token::Kind::Word, std::move(word), {}, start});
        }
    }
}

// Reads a word as a keyword or as a path. A path takes two passes: the first splits it into parts,
// with ".." for a parent step and "." for this; the second turns the leading ".." parts into `up`
// and the rest into segments. For ../a.b that is `up` 1 and the segments a and b.
Expr Parser::path_expr(const Token& t) {
    Expr e;
    const std::string& w = t.text;
    if (w == "true" || w == "false") {
        e.literal = json::Value(w == "true");
        return e;
    }
    if (w == "null" || w == "undefined") return e;
    e.kind = Expr::Kind::Path;
    std::string_view rest = w;
    if (!rest.empty() && rest.front() == '@') {
        e.path.data = true;
        rest.remove_prefix(1);
    }
    // Split at '.' and '/', keeping `[...]` segments whole.
    std::vector<std::string> parts;
    std::string part;
    bool bracketed = false, any = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '[') {
            // The lexer has already refused a '[' without its ']', so a closing bracket is found
            // here.
            auto endb = rest.find(']', i + 1);
            part.append(rest.substr(i + 1, endb - i - 1));
            // Marks the segment as present even when its text is empty, so [] names the empty key
            // instead of counting as a missing name.
            bracketed = true;
            i = endb;
            continue;
        }
        // Two dots mean the parent only at the start of a part. In a..b the first dot ends `a` and
        // the second then fails as an empty name.
        bool dot_dot =
            c == '.' && i + 1 < rest.size() && rest[i + 1] == '.' && part.empty() && !bracketed;
        if (dot_dot) {
            parts.emplace_back("..");
            ++i;
            if (i + 1 < rest.size() && rest[i + 1] == '/') ++i;
            any = true;
            continue;
        }
        if (c == '.' || c == '/') {
            if (part.empty() && !bracketed) {
                // "./x" and a lone "." mean this.
                if (!(c == '.' && parts.empty() && !any)) fail(t.pos, "invalid path '" + w + "'");
                parts.emplace_back(".");
                any = true;
                if (i + 1 < rest.size() && rest[i + 1] == '/') ++i;
                continue;
            }
            parts.push_back(std::move(part));
            part.clear();
            bracketed = false;
            any = true;
            continue;
        }
        part += c;
    }
    if (!part.empty() || bracketed) parts.push_back(std::move(part));
    std::size_t i = 0;
    while (i < parts.size() && parts[i] == "..") {
        ++e.path.up;
        ++i;
    }
    // A leading `this` or "." adds no segment, so this.a equals a, and ../this is the parent
    // itself. After `@` the word this is kept as a name.
    if (i < parts.size() && (parts[i] == "." || (parts[i] == "this" && !e.path.data))) ++i;
    for (; i < parts.size(); ++i) {
        // Parent steps are only allowed in front: a/../b is refused, not folded into b.
        if (parts[i] == ".." || parts[i] == ".") fail(t.pos, "invalid path '" + w + "'");
        e.path.segments.push_back(std::move(parts[i]));
    }
    if (e.path.data && e.path.segments.empty()) fail(t.pos, "invalid path '" + w + "'");
    return e;
}

// Expects the name of a known helper; the callers have looked it up before, so the pointer is not
// null.
void Parser::check_arity(const Call& c) {
    const HelperSpec* h = find_helper(c.name);
    if (c.params.size() < h->min_args || c.params.size() > h->max_args) {
        fail(c.pos,
             fmt::format("helper '{}' takes {}, got {}", c.name, arity_text(*h), c.params.size()));
    }
}

// Reads one argument at `i` and moves `i` past it, for a parenthesis past the whole group. A bare
// word is a path here even if it is a helper's name: (eq len 3) compares the context's `len`.
Expr Parser::parse_param(const std::vector<Token>& toks, std::size_t& i, int depth) {
    const Token& t = toks[i];
    switch (t.kind) {
        case Token::Kind::String: {
            ++i;
            Expr e;
            e.literal = json::Value(t.text);
            return e;
        }
        case Token::Kind::Number: {
            ++i;
            Expr e;
            e.literal = t.number;
            return e;
        }
        case Token::Kind::Word:
            ++i;
            return path_expr(t);
        case Token::Kind::LParen: {
            ++i;
            // Tested before descending, so a long run of opening parentheses ends in an error and
            // not in exhausted stack space. An outermost parenthesis is level 1.
            if (depth + 1 > kMaxDepth) fail(t.pos, "nesting too deep");
            Expr e;
            e.kind = Expr::Kind::Call;
            e.call = std::make_shared<const Call>(parse_call(toks, i, depth + 1, true));
            return e;
        }
        case Token::Kind::RParen:
            fail(t.pos, "unexpected ')'");
        case Token::Kind::Equals:
            fail(t.pos, "unexpected '='");
    }
    fail(t.pos, "invalid expression");
}

// name param* (key=value)*, up to the end of the tokens or, for a sub-expression, its ')'.
Call Parser::parse_call(const std::vector<Token>& toks, std::size_t& i, int depth, bool sub) {
    Call c;
    if (i >= toks.size()) fail(toks.empty() ? 0 : toks.back().pos, "empty sub-expression");
    const Token& head = toks[i];
    if (head.kind != Token::Kind::Word) fail(head.pos, "expected a helper name");
    c.name = head.text;
    c.pos = head.pos;
    ++i;
    while (i < toks.size() && toks[i].kind != Token::Kind::RParen) {
        // A word is a key only when '=' is the next token. Blanks around the sign do not matter,
        // as the lexer drops them.
        if (toks[i].kind == Token::Kind::Word && i + 1 < toks.size() &&
            toks[i + 1].kind == Token::Kind::Equals) {
            std::string key = toks[i].text;
            i += 2;
            if (i >= toks.size() || toks[i].kind == Token::Kind::RParen)
                fail(toks[i - 1].pos, "missing value after '='");
            c.hash.emplace_back(std::move(key), parse_param(toks, i, depth));
            continue;
        }
        if (!c.hash.empty()) fail(toks[i].pos, "positional argument after a named one");
        c.params.push_back(parse_param(toks, i, depth));
    }
    if (sub) {
        if (i >= toks.size()) fail(head.pos, "unclosed sub-expression (no matching ')')");
        ++i;  // ')'
        // A sub-expression is looked up and counted here; for a whole tag, output_expr and
        // open_block do the lookup, since they accept different helper kinds.
        const HelperSpec* h = find_helper(c.name);
        if (h == nullptr) fail(c.pos, "unknown helper '" + c.name + "'");
        if (h->kind == HelperKind::Block)
            fail(c.pos, "block helper '" + c.name + "' cannot be used in a sub-expression");
        check_arity(c);
    } else if (i < toks.size()) {
        fail(toks[i].pos, "unexpected ')'");
    }
    return c;
}

// Decides what a value tag means. A word that names a helper is a call even when it stands alone,
// so {{len}} fails with "takes 1 argument, got 0"; a context member of that name is written
// {{this.len}}.
Expr Parser::output_expr(const std::vector<Token>& toks, std::size_t pos) {
    if (toks.empty()) fail(pos, "empty expression");
    std::size_t i = 0;
    const Token& head = toks[0];
    if (head.kind == Token::Kind::LParen) {
        Expr e = parse_param(toks, i, 0);
        if (i < toks.size()) fail(toks[i].pos, "unexpected token after a sub-expression");
        return e;
    }
    if (head.kind == Token::Kind::String || head.kind == Token::Kind::Number) {
        if (toks.size() > 1) fail(head.pos, "a literal cannot take arguments");
        return parse_param(toks, i, 0);
    }
    if (head.kind != Token::Kind::Word) fail(head.pos, "expected a name");
    const HelperSpec* h = find_helper(head.text);
    if (h == nullptr) {
        if (toks.size() > 1) fail(head.pos, "unknown helper '" + head.text + "'");
        return path_expr(head);
    }
    if (h->kind == HelperKind::Block) {
        fail(head.pos, fmt::format("block helper '{}' must open a block ('{{{{#{} ...}}}}')",
                                   h->name, h->name));
    }
    Expr e;
    e.kind = Expr::Kind::Call;
    Call c = parse_call(toks, i, 0, false);
    check_arity(c);
    e.call = std::make_shared<const Call>(std::move(c));
    return e;
}

void Parser::open_block(const std::vector<Token>& toks, std::size_t pos, bool chained) {
    if (toks.empty() || toks[0].kind != Token::Kind::Word)
        fail(pos, "expected a block helper name");
    // Chained else-ifs count as levels too, because each one nests in the inverse of the one
    // before.
    if (stack_.size() + 1 > static_cast<std::size_t>(kMaxDepth)) fail(pos, "nesting too deep");
    const HelperSpec* h = find_helper(toks[0].text);
    if (h == nullptr) fail(toks[0].pos, "unknown helper '" + toks[0].text + "'");
    if (h->kind != HelperKind::Block)
        fail(toks[0].pos, "helper '" + toks[0].text + "' cannot open a block");
    std::size_t i = 0;
    Open open;
    open.node.kind = Node::Kind::Block;
    open.node.call = parse_call(toks, i, 0, false);
    check_arity(open.node.call);
    open.pos = pos;
    open.chained = chained;
    stack_.push_back(std::move(open));
}

void Parser::close_block(const std::vector<Token>& toks, std::size_t pos) {
    if (toks.size() != 1 || toks[0].kind != Token::Kind::Word) fail(pos, "invalid closing tag");
    const std::string& name = toks[0].text;
    if (stack_.empty()) fail(pos, "closing tag '{{/" + name + "}}' without an open block");
    // Blocks opened by {{else if ...}} end with the block they continue.
    while (true) {
        // Taken off the stack first, so that current() names the parent that receives the node.
        // For "if a ... else if b", the tag /if first puts b's block into the inverse of a's, then
        // a's block into the list around it. The loop ends because a chained block has the block
        // it continues below it.
        Open top = std::move(stack_.back());
        stack_.pop_back();
        // The name of a chained block is not compared: after {{#if a}} and {{else each b}} the
        // closing tag is still {{/if}}.
        if (!top.chained && top.node.call.name != name) {
            fail(pos,
                 fmt::format("closing tag '{{{{/{}}}}}' does not match block '{}' (opened at {})",
                             name, top.node.call.name, position(tpl_, top.pos)));
        }
        current().push_back(std::move(top.node));
        if (!top.chained) return;
    }
}

void Parser::else_tag(const std::vector<Token>& toks, std::size_t pos) {
    if (stack_.empty()) fail(pos, "'{{else}}' outside a block");
    auto& top = stack_.back();
    if (top.in_inverse) fail(pos, "second '{{else}}' in block '" + top.node.call.name + "'");
    // Set before the chained block opens, so that block lands in this one's inverse when it
    // closes. `top` must not be used after open_block, which may move the stack's storage.
    top.in_inverse = true;
    if (toks.size() > 1) {
        std::vector<Token> rest(toks.begin() + 1, toks.end());
        open_block(rest, pos, true);
    }
}

// Returns the offset after the comment. One that starts with -- runs to --}} and may contain }}; a
// plain one ends at the first }}.
std::size_t Parser::comment(std::size_t open, std::size_t body) {
    if (tpl_.compare(body, 2, "--") == 0) {
        // The search moves on by one character, not two, so that in ---}} the later pair of dashes
        // is found as well.
        for (auto at = tpl_.find("--", body + 2); at != std::string_view::npos;
             at = tpl_.find("--", at + 1)) {
            std::size_t k = at + 2;
            bool strip = k < tpl_.size() && tpl_[k] == '~';
            if (strip) ++k;
            if (tpl_.compare(k, 2, "}}") == 0) {
                strip_next_ = strip;
                return k + 2;
            }
        }
        fail(open, "unclosed comment (no matching '--}}')");
    }
    auto at = tpl_.find("}}", body);
    if (at == std::string_view::npos) fail(open, "unclosed comment (no matching '}}')");
    strip_next_ = at > body && tpl_[at - 1] == '~';
    return at + 2;
}

// Copies the content of a raw block as text, mustaches included. The first exact {{{{/raw}}}} ends
// it, so raw blocks do not nest and the closing tag allows no blanks.
std::size_t Parser::raw_block(std::size_t open) {
    std::size_t p = open + 4;
    while (p < tpl_.size() && is_blank(tpl_[p])) ++p;
    std::size_t name_at = p;
    while (p < tpl_.size() && !is_blank(tpl_[p]) && tpl_[p] != '}') ++p;
    std::string name(tpl_.substr(name_at, p - name_at));
    while (p < tpl_.size() && is_blank(tpl_[p])) ++p;
    if (tpl_.compare(p, 4, "}}}}") != 0) fail(open, "unclosed raw block tag (no matching '}}}}')");
    if (name != "raw") fail(name_at, "unknown raw block helper '" + name + "'");
    std::size_t body = p + 4;
    std::string close = "{{{{/" + name + "}}}}";
    auto end = tpl_.find(close, body);
    if (end == std::string_view::npos) {
        fail(open, "unclosed raw block '" + name + "' (no matching '" + close + "')");
    }
    add_text(std::string(tpl_.substr(body, end - body)));
    return end + close.size();
}

void Parser::add_output(Expr e, bool escape) {
    Node n;
    n.kind = Node::Kind::Output;
    n.expr = std::move(e);
    n.escape = escape;
    current().push_back(std::move(n));
}

// Handles the tag that starts at `open` and returns the offset after it. The longest opening is
// tested first, since {{{{ also begins with {{{ and {{.
std::size_t Parser::tag(std::size_t open) {
    if (tpl_.compare(open, 4, "{{{{") == 0) return raw_block(open);
    std::size_t p = open + 2;
    bool triple = p < tpl_.size() && tpl_[p] == '{';
    if (triple) ++p;
    if (p < tpl_.size() && tpl_[p] == '~') {
        strip_previous();
        ++p;
    }
    strip_next_ = false;
    if (triple) {
        Mustache m = lex(p, open, true);
        // The false turns HTML escaping off, here and for the & form below, so the value's text
        // goes out as it is.
        add_output(output_expr(m.tokens, open), false);
        strip_next_ = m.strip_right;
        return m.end;
    }
    char sigil = p < tpl_.size() ? tpl_[p] : '\0';
    if (sigil == '!') return comment(open, p + 1);
    if (sigil == '>') fail(open, "partials are not supported");
    bool has_sigil = sigil == '#' || sigil == '/' || sigil == '^' || sigil == '&';
    Mustache m = lex(has_sigil ? p + 1 : p, open, false);
    switch (sigil) {
        case '#':
            open_block(m.tokens, open, false);
            break;
        case '/':
            close_block(m.tokens, open);
            break;
        case '^':
            // {{^}} alone is another way to write {{else}}; with a name it would start an inverse
            // section, which is refused.
            if (!m.tokens.empty())
                fail(open, "inverse sections are not supported; use {{#unless}}");
            else_tag(m.tokens, open);
            break;
        case '&':
            add_output(output_expr(m.tokens, open), false);
            break;
        default:
            if (!m.tokens.empty() && m.tokens[0].kind == Token::Kind::Word &&
                m.tokens[0].text == "else") {
                else_tag(m.tokens, open);
            } else {
                add_output(output_expr(m.tokens, open), true);
            }
    }
    strip_next_ = m.strip_right;
    return m.end;
}

// Alternates between text and tags: the text up to the next {{ is stored, then `tag` consumes one
// tag and says where to go on.
std::expected<Nodes, ParseError> Parser::parse() {
    try {
        std::size_t i = 0;
        while (i < tpl_.size()) {
            auto open = tpl_.find("{{", i);
            if (open == std::string_view::npos) {
                add_text(std::string(tpl_.substr(i)));
                break;
            }
            // The backslash is dropped and the braces become text, so \{{a}} renders as {{a}}. The
            // search resumes behind the braces, or they would be found again as a tag.
            if (open > i && tpl_[open - 1] == '\\') {
                add_text(std::string(tpl_.substr(i, open - 1 - i)) + "{{");
                i = open + 2;
                continue;
            }
            add_text(std::string(tpl_.substr(i, open - i)));
            i = tag(open);
        }
        // Walks from the innermost block outwards and passes over chained ones, which have no
        // closing tag of their own to miss.
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
            if (!it->chained) {
                fail(it->pos, fmt::format("unclosed block '{}' (no matching '{{{{/{}}}}}')",
                                          it->node.call.name, it->node.call.name));
            }
        }
        return std::move(root_);
    } catch (ParseError& e) {
        return std::unexpected(std::move(e));
    }
}

// ---------------------------------------------------------------- evaluation

const json::Value& null_value() {
    static const json::Value null;
    return null;
}

// A value met while rendering: borrowed from the context or made by a helper.
struct Held {
    // Null means that `own` holds the value. A pointer to `own` instead would go wrong when a Held
    // is moved, as happens in the argument list of call.
    const json::Value* ref = nullptr;
    json::Value own;
    const json::Value& get() const { return ref != nullptr ? *ref : own; }
};

// A missing value turns into null here, so evaluation has no separate case for undefined.
Held borrow(const json::Value* v) { return Held{v != nullptr ? v : &null_value(), {}}; }
Held make(json::Value v) { return Held{nullptr, std::move(v)}; }

// Null, false, 0 and empty strings, arrays and objects are false; the strings "false" and "0" are
// true. `include_zero` changes the answer for numbers only.
bool truthy(const json::Value& v, bool include_zero = false) {
    switch (v.type()) {
        case json::Type::Null:
            return false;
        case json::Type::Bool:
            return v.as_bool();
        case json::Type::Int:
        case json::Type::UInt:
        case json::Type::Double:
            return include_zero || v.as_number() != 0.0;
        case json::Type::String:
            return !v.as_string().empty();
        case json::Type::Array:
            return !v.as_array().empty();
        case json::Type::Object:
            return !v.as_object().empty();
    }
    return false;
}

// Keeps doubles recognisable: 2.0 is written as 2.0 and not as 2, while 1e+20 is left alone
// because of its exponent. Non-finite values have no JSON form and become "null".
std::string number_text(const json::Value& v) {
    if (v.is_uint()) return std::to_string(v.as_uint());
    if (v.is_int()) return std::to_string(v.as_int());
    double d = v.as_double();
    if (!std::isfinite(d)) return "null";
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

// Null writes nothing, also inside an array, so 1 and null give "[1, ]". Strings in arrays are not
// quoted, and objects are not expanded.
void append_value(std::string& out, const json::Value& v) {
    switch (v.type()) {
        case json::Type::Null:
            return;
        case json::Type::Bool:
            out += v.as_bool() ? "true" : "false";
            return;
        case json::Type::Int:
        case json::Type::UInt:
        case json::Type::Double:
            out += number_text(v);
            return;
        case json::Type::String:
            out += v.as_string();
            return;
        case json::Type::Array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.as_array()) {
                if (!first) out += ", ";
                first = false;
                append_value(out, item);
            }
            out += ']';
            return;
        }
        case json::Type::Object:
            out += "[object]";
            return;
    }
}

bool numeric_equal(const json::Value& a, const json::Value& b) {
    // Integers are compared as integers because doubles merge neighbours above 2^53:
    // 9007199254740993 and 9007199254740992 would look equal. An integer and a double, such as 1
    // and 1.0, are compared as doubles.
    if (a.is_integer() && b.is_integer()) {
        if (a.is_uint() != b.is_uint()) return false;  // one negative, one not
        return a.is_uint() ? a.as_uint() == b.as_uint() : a.as_int() == b.as_int();
    }
    return a.as_number() == b.as_number();
}

bool loose_equal(const json::Value& a, const json::Value& b) {
    if (a.is_number() && b.is_number()) return numeric_equal(a, b);
    return a == b;
}

// -1, 0, 1, or nullopt when the two are not comparable (not two numbers or two strings).
std::optional<int> compare(const json::Value& a, const json::Value& b) {
    if (a.is_number() && b.is_number()) {
        if (numeric_equal(a, b)) return 0;
        return a.as_number() < b.as_number() ? -1 : 1;
    }
    if (a.is_string() && b.is_string()) {
        // Strings are ordered by their bytes, so "10" comes before "9".
        int c = a.as_string().compare(b.as_string());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    return std::nullopt;
}

// Counts the bytes that start a UTF-8 character, so a letter encoded in two bytes counts as 1.
std::size_t code_points(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::optional<std::size_t> as_index(std::string_view s) {
    // Eighteen digits stay below 10^18, so the loop cannot overflow 64 bits; a longer text is no
    // index. A sign is refused below, so "-1" selects nothing.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::size_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

// One step of a path. An object is searched by key, an array needs an index in range, and a null
// pointer means not found, which includes steps into strings and numbers.
const json::Value* member(const json::Value& v, std::string_view key) {
    if (v.is_object()) return v.find(key);
    if (v.is_array()) {
        auto idx = as_index(key);
        if (idx && *idx < v.as_array().size()) return &v.as_array()[*idx];
    }
    return nullptr;
}

struct LimitError {
    std::string message;
};

// One scope of `this`. The root, a `with` and each round of an `each` have their own; `if` and
// `unless` have none, so ../ does not count them. Inside a `with` in a loop, @index is null and
// @../index reads the loop's.
struct Frame {
    const json::Value* context;
    json::Value index;  // null outside each
    json::Value key;
    json::Value first;
    json::Value last;
};

class Renderer {
public:
    Renderer(const json::Value& root, TemplateLimits limits, TemplateBudget* shared)
        : limits_(limits), shared_(shared) {
        frames_.push_back(Frame{&root, {}, {}, {}, {}});
    }

    void render(const Nodes& nodes);
    std::string take() { return std::move(out_); }
    // Adds what this render spent to the shared budget, whether it succeeded or not.
    void charge_shared() {
        if (shared_ == nullptr) return;
        shared_->steps_used += steps_;
        shared_->output_used += out_.size();
    }

private:
    void step() {
        // The step that reaches the limit is still allowed; the next one throws. A node, an
        // evaluated expression and a loop round cost one each: {{#each xs}}x{{/each}} over 3
        // elements costs 1 + 1 + 3 * 2 = 8.
        if (++steps_ > limits_.max_steps) {
            throw LimitError{
                fmt::format("template exceeded its budget of {} steps", limits_.max_steps)};
        }
        // `steps_used` is raised only when a render ends, so the current count is added for the
        // test.
        if (shared_ != nullptr && shared_->steps_used + steps_ > shared_->limits.max_steps) {
            throw LimitError{fmt::format("templates of {} exceeded their budget of {} steps",
                                         shared_->scope, shared_->limits.max_steps)};
        }
    }
    // Runs after a node has been written, so the text can pass the limit by what that node added
    // before the render stops.
    void check_output() {
        if (out_.size() > limits_.max_output) {
            throw LimitError{fmt::format("rendered text exceeds {} bytes", limits_.max_output)};
        }
        if (shared_ != nullptr && shared_->output_used + out_.size() > shared_->limits.max_output) {
            throw LimitError{fmt::format("rendered text of {} exceeds {} bytes", shared_->scope,
                                         shared_->limits.max_output)};
        }
    }
    Held eval(const Expr& e);
    Held lookup_path(const Path& p);
    json::Value call(const Call& c);
    void block(const Node& n);
    bool hash_flag(const Call& c, std::string_view key);

    TemplateLimits limits_;
    TemplateBudget* shared_;
    std::vector<Frame> frames_;
    std::string out_;
    std::size_t steps_ = 0;
};

Held Renderer::lookup_path(const Path& p) {
    // More ../ than there are frames gives null, not an error.
    if (p.up >= frames_.size()) return borrow(nullptr);
    const Frame& f = frames_[frames_.size() - 1 - p.up];
    auto it = p.segments.begin();
    const json::Value* v = f.context;
    if (p.data) {
        const std::string& name = *it++;
        if (name == "root") {
            v = frames_.front().context;
        } else {
            const json::Value* data = name == "index"   ? &f.index
                                      : name == "key"   ? &f.key
                                      : name == "first" ? &f.first
                                      : name == "last"  ? &f.last
                                                        : nullptr;
            if (data == nullptr) return borrow(nullptr);
            v = data;
        }
    }
    // Stops at the first missing step, so a.b.c without a b is null.
    for (; it != p.segments.end() && v != nullptr; ++it) v = member(*v, *it);
    return borrow(v);
}

bool Renderer::hash_flag(const Call& c, std::string_view key) {
    for (const auto& [k, e] : c.hash) {
        if (k == key) return truthy(eval(e).get());
    }
    return false;
}

Held Renderer::eval(const Expr& e) {
    step();
    switch (e.kind) {
        case Expr::Kind::Literal:
            return borrow(&e.literal);
        case Expr::Kind::Path:
            return lookup_path(e.path);
        case Expr::Kind::Call:
            return make(call(*e.call));
    }
    return borrow(nullptr);
}

json::Value Renderer::call(const Call& c) {
    std::vector<Held> args;
    args.reserve(c.params.size());
    // The arguments are evaluated before the helper is chosen, so `and` and `or` do not
    // short-circuit: a nested log call runs, and its steps are charged, whatever the earlier
    // arguments were.
    for (const auto& p : c.params) args.push_back(eval(p));
    auto arg = [&](std::size_t i) -> const json::Value& { return args[i].get(); };
    const std::string& n = c.name;
    if (n == "eq") return loose_equal(arg(0), arg(1));
    if (n == "ne") return !loose_equal(arg(0), arg(1));
    if (n == "gt" || n == "gte" || n == "lt" || n == "lte") {
        auto r = compare(arg(0), arg(1));
        // Values that cannot be ordered, such as 5 and "5", make all four comparisons false.
        if (!r) return false;
        if (n == "gt") return *r > 0;
        if (n == "gte") return *r >= 0;
        if (n == "lt") return *r < 0;
        return *r <= 0;
    }
    if (n == "and") {
        return std::all_of(args.begin(), args.end(), [](const Held& h) { return truthy(h.get()); });
    }
    if (n == "or") {
        return std::any_of(args.begin(), args.end(), [](const Held& h) { return truthy(h.get()); });
    }
    if (n == "not") return !truthy(arg(0));
    if (n == "len") {
        const auto& v = arg(0);
        if (v.is_array()) return v.as_array().size();
        if (v.is_object()) return v.as_object().size();
        if (v.is_string()) return code_points(v.as_string());
        return 0;
    }
    if (n == "lookup") {
        const auto& key = arg(1);
        std::string k;
        if (key.is_string()) {
            k = key.as_string();
        } else if (key.is_integer()) {
            // An integer key is used as its decimal text: (lookup list 2) picks the third element,
            // and on an object the same key finds the member "2".
            k = number_text(key);
        } else {
            return nullptr;
        }
        const json::Value* v = member(arg(0), k);
        return v != nullptr ? *v : json::Value();
    }
    if (n == "log") {
        std::string text;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (i > 0) text += ' ';
            append_value(text, arg(i));
        }
        auto level = base::log::Level::Info;
        for (const auto& [k, e] : c.hash) {
            // Other named arguments are ignored without being evaluated. A level that is no string
            // or not a known word leaves the one set so far, at first Info.
            if (k != "level") continue;
            Held lv = eval(e);
            if (!lv.get().is_string()) continue;
            const auto& s = lv.get().as_string();
            if (s == "error") level = base::log::Level::Error;
            if (s == "warn") level = base::log::Level::Warn;
            if (s == "debug" || s == "trace") level = base::log::Level::Debug;
        }
        base::log::emit(level, kTarget, std::move(text));
        // Null prints nothing, so a log tag adds no text to the output.
        return nullptr;
    }
    return nullptr;  // unreachable: the parser admits only known helpers
}

void Renderer::block(const Node& n) {
    const Call& c = n.call;
    Held target = eval(c.params[0]);
    const json::Value& v = target.get();
    if (c.name == "if" || c.name == "unless") {
        bool t = truthy(v, hash_flag(c, "includeZero"));
        // For a true value `if` takes the body and `unless` the inverse; for a false one the
        // comparison turns both around.
        render(t == (c.name == "if") ? n.body : n.inverse);
        return;
    }
    if (c.name == "with") {
        // `includeZero` is not asked for here, so a 0 goes to the else part, which runs in the
        // surrounding scope.
        if (!truthy(v)) {
            render(n.inverse);
            return;
        }
        frames_.push_back(Frame{&v, {}, {}, {}, {}});
        render(n.body);
        frames_.pop_back();
        return;
    }
    // each
    std::size_t count = v.is_array()    ? v.as_array().size()
                        : v.is_object() ? v.as_object().size()
                                        : 0;
    // Also reached for values that are neither array nor object, so `each` over a string or null
    // renders the else part.
    if (count == 0) {
        render(n.inverse);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Charged per round, so an empty body over a long array still uses up the budget.
        step();
        // With 3 elements @first is true at i = 0 and @last at i = 2. @index is set for objects as
        // well, while @key stays null for arrays.
        Frame f{nullptr, json::Value(i), {}, json::Value(i == 0), json::Value(i + 1 == count)};
        if (v.is_array()) {
            f.context = &v.as_array()[i];
        } else {
            const auto& m = v.as_object()[i];
            f.context = &m.value;
            f.key = json::Value(m.key);
        }
        frames_.push_back(std::move(f));
        render(n.body);
        frames_.pop_back();
    }
}

void Renderer::render(const Nodes& nodes) {
    for (const auto& n : nodes) {
        step();
        switch (n.kind) {
            case Node::Kind::Text:
                out_ += n.text;
                break;
            case Node::Kind::Output: {
                Held v = eval(n.expr);
                if (n.escape) {
                    std::string text;
                    append_value(text, v.get());
                    out_ += escape_html(text);
                } else {
                    append_value(out_, v.get());
                }
                break;
            }
            case Node::Kind::Block:
                block(n);
                break;
        }
        check_output();
    }
}

}  // namespace

// Works character by character, so a replacement is not escaped again, while an entity already in
// the input is: &lt; becomes &amp;lt;. The bytes of multi-byte UTF-8 characters pass unchanged.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            case '`':
                out += "&#x60;";
                break;
            case '=':
                out += "&#x3D;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::expected<std::string, std::string> TemplateEngine::render(std::string_view tpl,
                                                               const json::Value& context) const {
    return run(tpl, context, nullptr);
}

std::expected<std::string, std::string> TemplateEngine::render(std::string_view tpl,
                                                               const json::Value& context,
                                                               TemplateBudget& shared) const {
    return run(tpl, context, &shared);
}

// The template is parsed anew on each call. A parse error returns before rendering starts, so it
// costs the shared budget nothing.
std::expected<std::string, std::string> TemplateEngine::run(std::string_view tpl,
                                                            const json::Value& context,
                                                            TemplateBudget* shared) const {
    auto nodes = Parser(tpl).parse();
    if (!nodes) return std::unexpected(std::move(nodes.error().message));
    Renderer r(context, limits_, shared);
    try {
        r.render(*nodes);
    } catch (LimitError& e) {
        r.charge_shared();
        return std::unexpected(std::move(e.message));
    }
    // Must come before take, which moves the output away and with it the size to charge.
    r.charge_shared();
    return r.take();
}

}  // namespace kelvane::manifest
