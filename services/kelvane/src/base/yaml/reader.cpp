/*
 * Turns libyaml's event stream into one flat vector of nodes in document order, with scalar text
 * and tags copied into a shared pool. load() pulls the events and tracks whether the first
 * document has begun or ended; Builder appends the nodes, keeps a stack of open containers and
 * remembers anchors. Nodes refer to each other and to the pool by index, so growing either leaves
 * earlier nodes valid. resolve_plain() stands apart: it types a scalar's text by itself, and
 * load() does not call it.
 */
#include "base/yaml/reader.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

namespace kelvane::yaml {

namespace {

std::string mark_text(const yaml_mark_t& m) {
    return fmt::format("line {} column {}", m.line + 1, m.column + 1);
}

SyntaxError parser_error(const yaml_parser_t& p) {
    std::string msg = p.problem ? p.problem : "unknown error";
    const bool has_mark = p.problem_mark.line != 0 || p.problem_mark.column != 0;
    if (has_mark) {
        msg += " at " + mark_text(p.problem_mark);
    } else if (p.problem_offset != 0) {
        msg += fmt::format(" at position {}", p.problem_offset);
    }
    if (p.context) {
        msg += ", ";
        msg += p.context;
        const bool ctx_mark = p.context_mark.line != 0 || p.context_mark.column != 0;
        if (ctx_mark && (p.context_mark.line != p.problem_mark.line ||
                         p.context_mark.column != p.problem_mark.column)) {
            msg += " at " + mark_text(p.context_mark);
        }
    }
    return SyntaxError{std::move(msg)};
}

Mark to_mark(const yaml_mark_t& m) {
    return Mark{static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

struct Parser {
    yaml_parser_t p;
    // libyaml keeps a pointer to the text instead of copying it, so the text must outlive the
    // parser.
    explicit Parser(std::string_view text) {
        yaml_parser_initialize(&p);
        yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~Parser() { yaml_parser_delete(&p); }
    // The initialised parser stores its own address as the read handler's data; a copy would still
    // read through the original.
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

// Owns one event's memory. `live` is set only after a successful parse, so a failed one is not
// deleted; since the event dies with each turn of load()'s loop, Builder has to copy whatever it
// keeps.
struct Event {
    yaml_event_t e{};
    bool live = false;
    ~Event() { reset(); }
    void reset() {
        if (live) yaml_event_delete(&e);
        live = false;
    }
};

class Builder {
public:
    explicit Builder(Document& d) : d_(d) {}

    // False when the document ended with an error (recorded in d_.error).
    void add_scalar(const yaml_event_t& e) {
        auto& s = e.data.scalar;
        Node n;
        n.kind = NodeKind::Scalar;
        n.plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        n.mark = to_mark(e.start_mark);
        put_text(n, reinterpret_cast<const char*>(s.value), s.length);
        put_tag(n, s.tag);
        // Must come before push_back: the anchor records nodes.size(), which is the index this
        // node is about to take.
        anchor(s.anchor);
        d_.nodes.push_back(n);
    }

    bool open(const yaml_event_t& e, NodeKind kind) {
        // open_ counts the containers around this one: the 128th still opens, the 129th finds 128
        // open and fails without being added.
        if (static_cast<int>(open_.size()) >= max_depth) {
            fail(fmt::format("recursion limit exceeded at {}", mark_text(e.start_mark)));
            return false;
        }
        Node n;
        n.kind = kind;
        n.mark = to_mark(e.start_mark);
        const yaml_char_t* tag =
            kind == NodeKind::Mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag;
        const yaml_char_t* anc =
            kind == NodeKind::Mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        put_tag(n, tag);
        // Registered before the children arrive, so an alias may name a container it sits in: `&a
        // [*a]` gives an alias whose target is 0, its own parent.
        anchor(anc);
        open_.push_back(static_cast<std::uint32_t>(d_.nodes.size()));
        d_.nodes.push_back(n);
        return true;
    }

    // The subtree runs from the container to the last node added. For `[a, [b]]` the inner
    // sequence at 2 gets 4 - 2 = 2 and the root 4 - 0 = 4, so i + size is the index just past the
    // subtree. Needs an open container.
    void close() {
        std::uint32_t i = open_.back();
        open_.pop_back();
        d_.nodes[i].size = static_cast<std::uint32_t>(d_.nodes.size() - i);
    }

    bool alias(const yaml_event_t& e) {
        std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
        // Looked up at once, so the anchor must come earlier in the text, and redefining the name
        // later does not move this alias.
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
            fail(fmt::format("unknown anchor at {}", mark_text(e.start_mark)));
            return false;
        }
        Node n;
        n.kind = NodeKind::Alias;
        n.target = it->second;
        n.mark = to_mark(e.start_mark);
        d_.nodes.push_back(n);
        return true;
    }

    // Ends the document at an error: open containers keep what they hold and are truncated.
    void fail(std::string message) {
        // Innermost first; close() pops the stack, which ends the loop, and gives each cut
        // container a size that matches the nodes it really has.
        while (!open_.empty()) {
            d_.nodes[open_.back()].truncated = true;
            close();
        }
        d_.error = SyntaxError{std::move(message)};
    }

private:
    void put_text(Node& n, const char* s, std::size_t len) {
        n.text_begin = static_cast<std::uint32_t>(d_.pool.size());
        n.text_len = static_cast<std::uint32_t>(len);
        d_.pool.append(s, len);
    }
    void put_tag(Node& n, const yaml_char_t* tag) {
        if (!tag) return;
        std::string_view t(reinterpret_cast<const char*>(tag));
        n.tag_begin = static_cast<std::uint32_t>(d_.pool.size());
        n.tag_len = static_cast<std::uint32_t>(t.size());
        d_.pool.append(t);
    }
    void anchor(const yaml_char_t* a) {
        // A repeated name replaces the earlier entry, so later aliases get the latest node.
        if (a)
            anchors_[reinterpret_cast<const char*>(a)] =
                static_cast<std::uint32_t>(d_.nodes.size());
    }

    Document& d_;
    std::vector<std::uint32_t> open_;
    std::unordered_map<std::string, std::uint32_t> anchors_;
};

}  // namespace

Stream load(std::string_view text) {
    Stream s;
    Parser parser(text);
    enum class Phase { Before, Inside, After } phase = Phase::Before;
    std::optional<Builder> builder;
    while (true) {
        Event ev;
        if (!yaml_parser_parse(&parser.p, &ev.e)) {
            SyntaxError err = parser_error(parser.p);
            // The phase decides where the message goes; inside the document fail() also closes the
            // open containers.
            if (phase == Phase::Before) {
                s.error_before = std::move(err);
            } else if (phase == Phase::Inside) {
                builder->fail(std::move(err.message));
            } else {
                s.error_after = std::move(err);
            }
            return s;
        }
        ev.live = true;
        switch (ev.e.type) {
            case YAML_STREAM_END_EVENT:
                return s;
            case YAML_DOCUMENT_START_EVENT:
                if (phase == Phase::After) {
                    s.second_document = true;
                    return s;
                }
                s.document.emplace();
                s.document->source_size = text.size();
                builder.emplace(*s.document);
                phase = Phase::Inside;
                break;
            case YAML_DOCUMENT_END_EVENT:
                phase = Phase::After;
                break;
            case YAML_SCALAR_EVENT:
                builder->add_scalar(ev.e);
                break;
            case YAML_SEQUENCE_START_EVENT:
                if (!builder->open(ev.e, NodeKind::Sequence)) return s;
                break;
            case YAML_MAPPING_START_EVENT:
                if (!builder->open(ev.e, NodeKind::Mapping)) return s;
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                builder->close();
                break;
            case YAML_ALIAS_EVENT:
                if (!builder->alias(ev.e)) return s;
                break;
            default:
                break;
        }
    }
}

namespace {

// False for empty text, so a lone "-" is not taken for an integer once its sign is removed.
bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!pred(c)) return false;
    }
    return true;
}
bool dec(char c) { return c >= '0' && c <= '9'; }
bool oct(char c) { return c >= '0' && c <= '7'; }
bool hex(char c) { return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_float(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && dec(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && dec(s[i])) ++i, ++frac_digits;
        if (int_digits == 0 && frac_digits == 0) return false;
    } else if (int_digits == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && dec(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// Locale-independent; a magnitude beyond double's range is infinite, below it zero.
double to_double(std::string_view s) {
    // from_chars takes no leading plus. `s` must not be empty; resolve_plain() passes only text
    // with at least one digit.
    std::string_view t = s[0] == '+' ? s.substr(1) : s;
    std::string buf;
    if (!t.empty() && (t[0] == '.' || (t[0] == '-' && t.size() > 1 && t[1] == '.'))) {
        const bool neg = t[0] == '-';  // ".5" -> "0.5", "-.5" -> "-0.5"
        buf = neg ? "-0" : "0";
        buf.append(t.substr(neg ? 1 : 0));
        t = buf;
    }
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    (void)p;
    // from_chars leaves d alone and does not say which end of the range was passed, so the
    // exponent's sign decides: "1e400" becomes infinity, "-1e-400" negative zero.
    if (ec == std::errc::result_out_of_range) {
        auto e = t.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
        bool neg = t[0] == '-';
        d = tiny ? (neg ? -0.0 : 0.0)
                 : (neg ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity());
    }
    return d;
}

}  // namespace

Resolved resolve_plain(std::string_view s) {
    Resolved r;
    // An empty plain scalar, as the value in "key:", is null; returning here also makes body[0]
    // below valid.
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
        r.kind = Plain::Null;
        return r;
    }
    if (s == "true" || s == "True" || s == "TRUE") {
        r.kind = Plain::Bool;
        r.b = true;
        return r;
    }
    if (s == "false" || s == "False" || s == "FALSE") {
        r.kind = Plain::Bool;
        return r;
    }
    std::string_view body = s;
    bool negative = false;
    if (body[0] == '-' || body[0] == '+') {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    int base = 0;
    std::string_view digits;
    // A leading zero does not mean octal: "010" is 10, while "0o10" is 8.
    if (all_of(body, dec)) {
        base = 10;
        digits = body;
    } else if (body.size() > 2 && body.substr(0, 2) == "0x" && all_of(body.substr(2), hex)) {
        base = 16;
        digits = body.substr(2);
    } else if (body.size() > 2 && body.substr(0, 2) == "0o" && all_of(body.substr(2), oct)) {
        base = 8;
        digits = body.substr(2);
    }
    if (base != 0) {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
        if (ec == std::errc() && p == digits.data() + digits.size()) {
            if (!negative) {
                r.kind = Plain::UInt;
                r.u = u;
                return r;
            }
            // "-0" becomes UInt 0, so Int holds only values below zero.
            if (u == 0) {
                r.kind = Plain::UInt;
                return r;
            }
            // The limit is 2^63, the magnitude of the smallest int64. Subtracting in unsigned
            // arithmetic avoids signed overflow: for 5, 0 - u wraps to 2^64 - 5, which converts to
            // -5.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                r.kind = Plain::Int;
                r.i = static_cast<std::int64_t>(0 - u);
                return r;
            }
        }
        if (base == 10) {  // too large for 64 bits: a float, as a person would read it
            r.kind = Plain::Float;
            r.d = to_double(s);
            return r;
        }
        // Hex or octal digits beyond 64 bits keep the default kind.
        return r;  // a string
    }
    if (is_float(s)) {
        r.kind = Plain::Float;
        r.d = to_double(s);
        return r;
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        r.kind = Plain::Float;
        r.d = negative ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
        return r;
    }
    // Compares the whole text, so a signed "-.nan" stays a string, unlike ".inf", which may carry
    // a sign.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        r.kind = Plain::Float;
        r.d = std::numeric_limits<double>::quiet_NaN();
        return r;
    }
    return r;
}

}  // namespace kelvane::yaml
