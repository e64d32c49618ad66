/*
 * Checks the YAML reader against the same sample records as the JSON one, with its own rules for
 * nulls, plain scalars, tags, aliases and message positions. Literal documents go through
 * from_yaml, and either the fields or the complete error message are compared. Messages carry the
 * path to the failing value in front when there is one, followed by the line and column where a
 * position is known. The alias test builds small inputs that would expand enormously and decodes
 * them under memory and time limits, so that a missing refusal fails the test instead of
 * exhausting the machine.
 */
#include <gtest/gtest.h>

#include "base/decode/document.hpp"
#include "support/decode_sample_records.hpp"
#include "support/limited_child.hpp"

namespace kelvane::sample {
namespace {

// Returns an owned string on both branches, so the text stays valid after the result it came from
// is gone.
std::string yaml_error(std::string_view text) {
    auto r = decode::from_yaml<Doc>(text);
    if (r) return "<ok>";
    return r.error().message;
}

TEST(DecodeYaml, ReadsTheSameRecordAsJson) {
    // The scalars are chosen for their spelling: `1.0` and `42` are unquoted yet go to text
    // fields, `~` and the empty `listen` are both nulls, and `method` is a variant index in one
    // sample and a name in the other.
    auto r = decode::from_yaml<Doc>(R"(version: 1.0
samples:
  web:
    label: 42
    note: ~
    listen:
    mode: always
    env: {A: "1", A: "2"}
    args: [-v, "8080"]
    method: 0
    endpoint: /health
    expected_status: [200]
    flavour: "x"
    unknown: {deep: [1, 2, {x: ~}]}
  tcp:
    label: ''
    method: tcp
    port: 80
    flavour: y
pair:
  name: p
  count: 2
)");
    ASSERT_TRUE(r) << r.error().message;
    // The scalar's own text is kept. Going through a number could have turned 1.0 into 1.
    EXPECT_EQ(r->version, "1.0");
    const Sample& web = r->samples.at("web");
    EXPECT_EQ(web.label, "42");
    EXPECT_FALSE(web.note);
    EXPECT_FALSE(web.listen);
    EXPECT_EQ(web.mode, Mode::Always);
    EXPECT_EQ(web.env.at("A"), "2");
    EXPECT_EQ(web.args, (std::vector<std::string>{"-v", "8080"}));
    // Index 0 picked Http, the same numbering that the JSON tests use. The second sample reaches
    // Tcp by name.
    EXPECT_EQ(std::get<Http>(web.probe), (Http{"/health", std::vector<std::uint16_t>{200}}));
    const Sample& tcp = r->samples.at("tcp");
    EXPECT_EQ(std::get<Tcp>(tcp.probe).port, 80);
    EXPECT_EQ(tcp.kind.flavour, "y");
    EXPECT_EQ(r->pair->count, 2u);
}

// Rows do not own their text. The table of alias bombs further down points into local strings,
// which must stay alive and unchanged while it is used.
struct Case {
    const char* text;
    const char* message;
};

TEST(DecodeYaml, Messages) {
    // Empty input has no value at all, while a lone `---` starts a document with an empty one,
    // which is read as a record without its fields. A value's error normally points at the value:
    // `mode: Always` at column 25. Errors from flattened parts point at the start of the record,
    // so the bad `port` is reported at column 8, where its brace opens. Flattened parts are also
    // stricter about text: `flavour: 5` is refused, although a plain `label: 42` is accepted. A
    // bad value in the first document is reported before the second document is noticed.
    const Case cases[] = {
        {"", "EOF while parsing a value"},
        {"# only a comment\n\n", "EOF while parsing a value"},
        {"---\n", "missing field `version` at line 2 column 1"},
        {"version: '1'\n---\nversion: '2'\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"version: '1'\n---\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"---\nversion: '1'\n", "<ok>"},
        {"version: [1]\n---\nversion: '2'\n",
         "version: invalid type: sequence, expected a string at line 1 column 10"},
        {"version: '1'\nversion: '2'\n", "duplicate field `version` at line 2 column 1"},
        {"[1, 2]\n", "invalid type: sequence, expected struct Doc at line 1 column 1"},
        {"~\n", "invalid type: unit value, expected struct Doc at line 1 column 1"},
        {"? [a]\n: 1\n", "invalid type: sequence, expected field identifier at line 1 column 3"},
        {"version: 1\nsamples:\n  web:\n", "samples.web: missing field `label` at line 3 column 7"},
        {"version: 1\nsamples:\n  web:\n    label: l\n",
         "samples.web: missing field `method` at line 4 column 5"},
        {"version: 1\nsamples:\n  web: {label: l, method: tcp, port: '80', flavour: f}\n",
         "samples.web.port: invalid type: string \"80\", expected u16 at line 3 column 8"},
        {"version: 1\nsamples:\n  web: {label: l, method: tcp, flavour: 5}\n",
         "samples.web.flavour: invalid type: integer `5`, expected a string at line 3 column 8"},
        {"version: 1\nsamples:\n  web: {label: l, method: tcp, flavour: ~}\n",
         "samples.web.flavour: invalid type: unit value, expected a string at line 3 column 8"},
        {"version: 1\nsamples:\n  web: {label: l, method: Tcp}\n",
         "samples.web: unknown variant `Tcp`, expected `http` or `tcp` at line 3 column 8"},
        {"version: 1\nsamples:\n  web: {label: l, mode: Always}\n",
         "samples.web.mode: unknown variant `Always`, expected one of `never`, `limited`, "
         "`always` at line 3 column 25"},
        {"version: 1\npair: {name: a, count: -1}\n",
         "pair.count: invalid value: integer `-1`, expected u32 at line 2 column 24"},
        {"version: 1\npair: {name: a, count: 1.5}\n",
         "pair.count: invalid type: floating point `1.5`, expected u32 at line 2 column 24"},
        {"version: 1\npair: {name: a, count: true}\n",
         "pair.count: invalid type: boolean `true`, expected u32 at line 2 column 24"},
        {"version: 1\npairs: [{name: a, count: 1}, {name: b}]\n",
         "pairs[1]: missing field `count` at line 2 column 30"},
        {"version: 1\npair: [a, 1]\n",
         "pair: invalid type: sequence, expected struct Pair at line 2 column 7"},
        {"version: 1\nsamples: [a]\n",
         "samples: invalid type: sequence, expected a map at line 2 column 10"},
        // Reading stops at the first problem: a value error before the parser's, or the parser's.
        {"version: 1\nsamples:\n  web:\n    label: [l\n",
         "samples.web.label: invalid type: sequence, expected a string at line 4 column 12"},
        {"version: 1\nx: [a\n",
         "did not find expected ',' or ']' at line 3 column 1, while "
         "parsing a flow sequence at line 2 column 4"},
        {"version: 1\nx: a\n  b: c\n",
         "mapping values are not allowed in this context at line 3 column 4"},
        {"version: 1\nsource: *nowhere\n", "unknown anchor at line 2 column 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(yaml_error(c.text), c.message);
    }
}

TEST(DecodeYaml, ScalarsAndNulls) {
    // Text fields take any scalar by its text; optional text is absent for the null spellings.
    for (const char* null_spelling : {"", "~", "null", "Null", "NULL"}) {
        SCOPED_TRACE(null_spelling);
        // The empty spelling leaves `source: ` with nothing after it, which counts as null like
        // the other four.
        auto r = decode::from_yaml<Doc>(std::string("version: 1\nsource: ") + null_spelling);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_FALSE(r->source);
    }
    // Whether `~` means null depends on the field: `version` is required text and takes the
    // character itself. Quotes make 'null' ordinary text even where the field is optional.
    auto quoted = decode::from_yaml<Doc>("version: ~\nsource: 'null'\n");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->version, "~");
    EXPECT_EQ(quoted->source, "null");
    // An empty value is an empty container where one is required, absent where optional.
    auto empty = decode::from_yaml<Doc>("version:\nsamples:\npairs:\npair:\nlimits:\n");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->version, "");
    // An empty value satisfies `samples` as an empty map, and the optional `pair` and `limits`
    // below stay absent rather than becoming records full of defaults.
    EXPECT_TRUE(empty->samples.empty());
    EXPECT_FALSE(empty->pair);
    EXPECT_FALSE(empty->limits);
    // The leniency stops at containers: a null list element is not turned into an empty Pair.
    EXPECT_EQ(yaml_error("version: 1\npairs: [~]\n"),
              "pairs[0]: invalid type: unit value, expected struct Pair at line 2 column 9");
    // A tag names an enumeration's variant.
    auto tagged =
        decode::from_yaml<Doc>("version: 1\npair:\n  name: a\n  count: 1\n  mode: !always\n");
    // `!always` has no value after it, so the variant comes from the tag alone.
    ASSERT_TRUE(tagged) << tagged.error().message;
    EXPECT_EQ(tagged->pair->mode, Mode::Always);
    // Core-schema resolution of plain scalars seen through a flattened part.
    auto lim = decode::from_yaml<Limits>("u16: 0x10\nu32: 0o17\ni64: -5\nf32: .5\n");
    ASSERT_TRUE(lim) << lim.error().message;
    // Hexadecimal 0x10 is 16, and octal 0o17 is 8 + 7 = 15.
    EXPECT_EQ(lim->u16, 16);
    EXPECT_EQ(lim->u32, 15u);
    EXPECT_EQ(lim->i64, -5);
    EXPECT_EQ(lim->f32, 0.5f);
}

TEST(DecodeYaml, DepthLimit) {
    auto nested = [](int levels) {
        return std::string(static_cast<std::size_t>(levels), '[') +
               std::string(static_cast<std::size_t>(levels), ']');
    };
    // The document mapping is one level.
    EXPECT_EQ(yaml_error("version: 1\nx: " + nested(127) + "\n"), "<ok>");
    // The brackets start after `x: `, so the 128th is at column 3 + 128 = 131. With the mapping it
    // would open level 129, one past the limit.
    EXPECT_EQ(yaml_error("version: 1\nx: " + nested(128) + "\n"),
              "recursion limit exceeded at line 2 column 131");
    // The brackets are not closed, yet the error is about depth. Reading gives up at the 129th
    // bracket and does not get as far as the missing ends.
    auto deep = decode::from_yaml<json::Value>(std::string(100'000, '['));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 129");
}

TEST(DecodeYaml, AliasesAreFollowedAndBombsRefused) {
    // `defs` is not a field of Doc and its value is skipped, but the anchor set inside it must
    // still work for the aliases that follow.
    auto r = decode::from_yaml<Doc>(
        "version: 1\ndefs: &p {name: a, count: 3}\npair: *p\npairs: [*p, *p]\n");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->pair->count, 3u);
    EXPECT_EQ(r->pairs.size(), 2u);

    // Ten levels of ten aliases each: 10^10 nodes from a few hundred bytes.
    std::string nodes = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    // Adds the lines `b` to `j`, each a list of ten aliases to the letter before it. With `a` that
    // makes ten levels.
    for (char c = 'b'; c <= 'j'; ++c) {
        nodes += fmt::format("{}: &{} [", c, c);
        // The cast matters: `c - 1` is an int and would be printed as a number, not as the
        // previous letter.
        for (int i = 0; i < 10; ++i) nodes += fmt::format("{}*{}", i ? ", " : "", char(c - 1));
        nodes += "]\n";
    }
    // The expansion hangs on an unknown key, so skipping a value must count towards the limit too.
    nodes += "version: 1\nsamples: {w: {label: l, method: tcp, flavour: f, boom: *j}}\n";
    // A thousand aliases of a 1 MiB scalar: a gigabyte of text from a megabyte; refused at the
    // alias that takes the expansion past 100 times the input (the 101st).
    std::string bytes = fmt::format(
        "big: &s {}\nversion: 1\nsamples:\n  w:\n    label: l\n"
        "    method: tcp\n    flavour: f\n    args: [",
        std::string(1 << 20, 'x'));
    for (int i = 0; i < 1000; ++i) bytes += i ? ", *s" : "*s";
    bytes += "]\n";
    const Case bombs[] = {
        {nodes.c_str(), "samples.w: repetition limit exceeded at line 2 column 40"},
        {bytes.c_str(), "samples.w.args[100]: repetition limit exceeded at line 8 column 412"},
    };
    for (const auto& [text, message] : bombs) {
        // Traces the message because the second input is over a megabyte long and would swamp the
        // output.
        SCOPED_TRACE(message);
        // Memory and processor time close to the input's size, far below what expansion makes.
        EXPECT_EQ(test::run_limited({.headroom = 256 << 20, .cpu_seconds = 10},
                                    [&] { return yaml_error(text); }),
                  message);
    }

    // A self-referencing anchor ends at the depth limit.
    auto cyc = decode::from_yaml<json::Value>("&a [*a]\n");
    // Only the refusal is checked here, not its wording. Following the alias without a limit would
    // not end.
    ASSERT_FALSE(cyc);
}

}  // namespace
}  // namespace kelvane::sample
