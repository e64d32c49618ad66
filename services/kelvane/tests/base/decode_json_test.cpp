/*
 * Checks how JSON text becomes the sample records, how records are written back, and the exact
 * wording and position of refusals. A literal document goes through from_json_text or
 * from_api_body, the result is tested for success or failure, and then its fields or its error are
 * compared. Where an error string is compared, the marker "<ok>" stands for a successful read.
 * Columns in the expected texts count from one and belong to the literal beside them, so even an
 * added space in an input means recounting. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "base/decode/document.hpp"
#include "support/decode_sample_records.hpp"

namespace kelvane::sample {
namespace {

// Folds both outcomes into one string, so that one EXPECT_EQ can check a row whichever way it
// should end. The decoded Doc is dropped, so use this only where the fields do not matter.
std::string json_error(std::string_view text) {
    auto r = decode::from_json_text<Doc>(text);
    if (r) return "<ok>";
    return r.error().message;
}

// The input mixes the lenient cases in one document: a key the record does not know, a repeated
// map key, an explicit null, a field left out and a record written as an array.
TEST(DecodeJson, ReadsAFullRecordAndWritesItBack) {
    auto r = decode::from_json_text<Doc>(R"({"version":"1","samples":{"web":{
        "label":"Web","method":"http","endpoint":"/health","expected_status":[200,204],
        "flavour":"x","listen":null,"mode":"always","env":{"A":"1","A":"2"},"args":["-v"],
        "unknown":{"deep":[1,2,{"x":null}]}}},"pair":["p",2,null]})");
    ASSERT_TRUE(r) << r.error().message;
    const Sample& s = r->samples.at("web");
    EXPECT_EQ(s.label, "Web");
    // The input has no `retries`, so this 3 is the record's default. The written text below spells
    // it out as well.
    EXPECT_EQ(s.retries, 3u);
    EXPECT_EQ(s.mode, Mode::Always);
    // In a map the later of two equal keys wins. A repeated record field is refused instead, as
    // the duplicate `version` row in Messages shows.
    EXPECT_EQ(s.env.at("A"), "2");
    EXPECT_EQ(std::get<Http>(s.probe).expected_status, (std::vector<std::uint16_t>{200, 204}));
    EXPECT_EQ(s.kind.flavour, "x");
    // `pair` came as the array ["p",2,null], whose elements fill name, count and extra by
    // position. The fourth field, mode, is not given and falls back to Never.
    ASSERT_TRUE(r->pair);
    EXPECT_EQ(r->pair->name, "p");
    EXPECT_EQ(r->pair->mode, Mode::Never);
    // Keys come out in the record's own order, not the input's: `retries` is second here, and
    // `method` follows `args`. The flattened parts sit at the same level as the plain fields, the
    // unknown key is gone, and an absent `listen` is still written as null.
    EXPECT_EQ(decode::to_json(s),
              R"({"label":"Web","retries":3,"listen":null,"mode":"always","env":{"A":"2"},)"
              R"("args":["-v"],"method":"http","endpoint":"/health","expected_status":[200,204],)"
              R"("flavour":"x"})");
    // Reading the written text must give an equal record, so a change to the writer that the
    // reader does not follow fails here.
    auto again = decode::from_json_text<Sample>(decode::to_json(s));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, s);
}

// Holds bare pointers, so rows should be literals or strings that outlive the table. The text is
// measured up to its first NUL, which means a row cannot carry a NUL byte inside its input.
struct Case {
    const char* text;
    const char* message;
};

// Matches complete messages, position included, so a change of wording or of the place an error is
// noticed shows up here.
TEST(DecodeJson, Messages) {
    // Most positions are the start of the offending value: in {"version":1} the brace is column 1,
    // the key takes 2 to 10, the colon 11, and the 1 is at 12. Errors from a flattened part
    // surface at the closing brace of the record instead: in the `port` row 70000 takes columns 62
    // to 66 and the error names 67. Missing fields are also reported at the closing brace, and a
    // duplicate `version` at the start of its second key. Input that ends too early is reported
    // one column past its last byte.
    const Case cases[] = {
        {R"({})", "missing field `version` at line 1 column 2"},
        {R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 16"},
        {R"({"version":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"version":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"({"version":1.0})",
         "invalid type: floating point `1.0`, expected a string at line 1 column 12"},
        {R"({"version":true})",
         "invalid type: boolean `true`, expected a string at line 1 column 12"},
        {R"({"version":[]})", "invalid type: sequence, expected a string at line 1 column 12"},
        {R"({"version":{}})", "invalid type: map, expected a string at line 1 column 12"},
        {R"([])", "invalid length 0, expected struct Doc with 6 elements at line 1 column 2"},
        {R"("x")", "invalid type: string \"x\", expected struct Doc at line 1 column 1"},
        {R"({"version":"1","pair":["a"]})",
         "invalid length 1, expected struct Pair with 4 elements at line 1 column 27"},
        {R"({"version":"1","pair":["a",1,null,"never",5]})",
         "invalid length 5, expected struct Pair with 4 elements at line 1 column 43"},
        {R"({"version":"1","pair":{"name":"a","count":-1}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 43"},
        {R"({"version":"1","pair":{"name":"a","count":1,"mode":"Never"}})",
         "unknown variant `Never`, expected one of `never`, `limited`, `always` at line 1 "
         "column 52"},
        {R"({"version":"1","pair":{"name":"a","count":1,"mode":null}})",
         "expected value at line 1 column 52"},
        {R"({"version":"1","samples":{"w":{"label":"l"}}})",
         "missing field `method` at line 1 column 43"},
        {R"({"version":"1","samples":{"w":{"label":"l","method":"HTTP"}}})",
         "unknown variant `HTTP`, expected `http` or `tcp` at line 1 column 59"},
        {R"({"version":"1","samples":{"w":{"label":"l","method":2}}})",
         "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 54"},
        {R"({"version":"1","samples":{"w":{"label":"l","method":null}}})",
         "invalid type: null, expected variant identifier at line 1 column 57"},
        {R"({"version":"1","samples":{"w":{"label":"l","method":1,"method":0}}})",
         "duplicate field `method` at line 1 column 65"},
        {R"({"version":"1","samples":{"w":{"label":"l","method":0}}})",
         "missing field `endpoint` at line 1 column 54"},
        {R"({"version":"1","samples":{"w":{"label":"l","method":1,"port":70000}}})",
         "invalid value: integer `70000`, expected u16 at line 1 column 67"},
        {R"({"version":"1","samples":{"w":{"label":"l","method":1,"flavour":5}}})",
         "invalid type: integer `5`, expected a string at line 1 column 66"},
        {R"({"version":"1"} x)", "trailing characters at line 1 column 17"},
        {R"({"version":"1")", "EOF while parsing an object at line 1 column 15"},
        {R"({"version":"1",})", "trailing comma at line 1 column 16"},
        {R"({"version" "1"})", "expected `:` at line 1 column 12"},
        {"{\"version\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a "
         "string at line 1 column 14"},
        {"{\"version\":\"a\xff\"}", "invalid unicode code point at line 1 column 14"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {"{\n  \"version\": \"1\",\n  \"limits\": {\"u32\": 1.5}\n}",
         "invalid type: floating point `1.5`, expected u32 at line 3 column 21"},
    };
    for (const auto& c : cases) {
        // The expectation below does not stop the loop, so this trace is what tells which rows
        // went wrong.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_error(c.text), c.message);
    }
}

// Each integer width is tried at the edge of its range, and the error is compared without its
// position.
TEST(DecodeJson, IntegerRanges) {
    // The first row holds the largest or smallest value of each type, and later rows go just past
    // one. One past the largest i64 is still read as an integer, so the complaint is about its
    // value. One past the largest u64 fits no integer type, is read as floating point, and so
    // fails on its type. 1e3 is a whole number but also counts as floating point.
    const Case cases[] = {
        {R"({"u16":65535,"u32":4294967295,"u64":18446744073709551615,"i64":-9223372036854775808,"i32":-2147483648})",
         "<ok>"},
        {R"({"u16":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"u64":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"u64":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"i64":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"u32":1e3})", "invalid type: floating point `1000.0`, expected u32"},
        {R"({"f32":"1"})", "invalid type: string \"1\", expected f32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = decode::from_json_text<Limits>(c.text);
        EXPECT_EQ(r ? std::string("<ok>") : r.error().bare, c.message);
    }
    // 1e39 is beyond the largest float, about 3.4e38. Unlike the integers, it is not refused but
    // becomes infinity.
    auto f = decode::from_json_text<Limits>(R"({"f32":1e39})");
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::isinf(f->f32));
}

TEST(DecodeJson, ApiBodyReportsPathAndCategory) {
    struct PathCase {
        const char* text;
        const char* path;
        decode::Category category;
    };
    // Path indexes count from zero, so `pairs[1]` is the second element. A missing field has no
    // place of its own, so the path stops at the record that lacks it. A flattened field such as
    // `port` still gets its full path, although its column in Messages is the record's end. The
    // stray comma between top-level keys leaves the path empty.
    const PathCase cases[] = {
        {R"({"version":"1","samples":{"web":{"label":"l","method":1,"port":"x"}}})",
         "samples.web.port", decode::Category::Data},
        {R"({"version":"1","samples":{"web":{"label":"l","method":1,"args":["a",2]}}})",
         "samples.web.args[1]", decode::Category::Data},
        {R"({"version":"1","pairs":[{"name":"a","count":1},{"name":"b"}]})", "pairs[1]",
         decode::Category::Data},
        {R"({"version":"1","pair":["a","b"]})", "pair[1]", decode::Category::Data},
        {R"({"version":"1","samples":{"web":{"label":)", "samples.web.label",
         decode::Category::Eof},
        {R"({"version":"1",,})", "", decode::Category::Syntax},
        {R"({"version":"1","pair":{"name":"a","count":1,"mode":3}})", "pair.mode",
         decode::Category::Syntax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = decode::from_api_body<Doc>(c.text);
        // The error exists only after a failed read, so the test has to stop here if the read
        // succeeds.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().path, c.path);
        EXPECT_EQ(r.error().category, c.category);
    }
}

TEST(DecodeJson, UnknownKeysAreSkippedAtAnyDepthAndDepthIsLimited) {
    // Gives `levels` opening brackets and as many closing ones, so the depth equals the argument
    // and the n-th bracket is the n-th character.
    auto nested = [](int levels) {
        return std::string(static_cast<std::size_t>(levels), '[') +
               std::string(static_cast<std::size_t>(levels), ']');
    };
    // The document object is one level, so the unknown value may hold 126 more.
    EXPECT_EQ(json_error(R"({"version":"1","x":)" + nested(126) + "}"), "<ok>");
    // The text before the brackets is 19 characters long, so the 127th bracket is at column 19 +
    // 127 = 146. With the document object it would open level 128, one more than allowed.
    EXPECT_EQ(json_error(R"({"version":"1","x":)" + nested(127) + "}"),
              "recursion limit exceeded at line 1 column 146");
    // An API body may go one level deeper.
    const auto api_error = [](const std::string& text) {
        auto r = decode::from_api_body<Doc>(text);
        return r ? std::string("<ok>") : r.error().message;
    };
    EXPECT_EQ(api_error(R"({"version":"1","x":)" + nested(127) + "}"), "<ok>");
    // The same count as above, moved by one: 19 + 128 = 147, where level 129 would open.
    EXPECT_EQ(api_error(R"({"version":"1","x":)" + nested(128) + "}"),
              "recursion limit exceeded at line 1 column 147");
    // Deep input does not exhaust the stack while skipping or failing.
    EXPECT_EQ(decode::from_json_text<json::Value>(std::string(1'000'000, '[')).error().bare,
              "recursion limit exceeded");
    // Here the unknown key sits in a record with flattened parts. The document, the samples map
    // and the record make three levels, so the 100 brackets reach 103, well inside the limit.
    EXPECT_EQ(
        json_error(R"({"version":"1","samples":{"w":{"label":"l","method":1,"flavour":"f","x":)" +
                   nested(100) + "}}}"),
        "<ok>");
}

TEST(DecodeJson, Timestamps) {
    auto r = decode::from_json_text<Stamp>(R"({"at":"2024-05-01T12:00:00+02:00","maybe":null})");
    ASSERT_TRUE(r) << r.error().message;
    // Noon at +02:00 is 10:00 in UTC. The writer gives the instant in UTC with a Z, so the offset
    // of the input is not kept.
    EXPECT_EQ(decode::to_json(*r), R"({"at":"2024-05-01T10:00:00Z","maybe":null})");
    EXPECT_EQ(decode::from_json_text<Stamp>(R"({"at":"yesterday"})").error().message,
              "input contains invalid characters at line 1 column 7");
    // A number fails on its type before any date parsing, hence a different message from the one
    // for unreadable text. Both point at column 7, where the value starts.
    EXPECT_EQ(decode::from_json_text<Stamp>(R"({"at":5})").error().message,
              "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at "
              "line 1 column 7");
    // The fraction must survive the trip, and `maybe`, which is left out here, is written as null
    // just like the explicit null above.
    auto y = decode::from_yaml<Stamp>("at: 2024-05-01T10:00:00.250Z\n");
    ASSERT_TRUE(y) << y.error().message;
    EXPECT_EQ(decode::to_json(*y), R"({"at":"2024-05-01T10:00:00.250Z","maybe":null})");
}

TEST(DecodeJson, ArrayFormFillsTrailingDefaults) {
    // An empty array works because each field of Limits has a default. Doc refuses the same input
    // in Messages, since its version is required.
    auto all_defaults = decode::from_json_text<Limits>("[]");
    ASSERT_TRUE(all_defaults) << all_defaults.error().message;
    EXPECT_EQ(*all_defaults, Limits{});
    // Elements are matched to fields by position, so the second one lands in u32. Fields after the
    // last element may be left out.
    auto some = decode::from_json_text<Limits>("[1, 2]");
    ASSERT_TRUE(some);
    EXPECT_EQ(some->u32, 2u);
    // Only a short array is filled up. A seventh element has no field to go to and is an error
    // rather than being ignored.
    EXPECT_EQ(decode::from_json_text<Limits>("[1,2,3,4,5,6,7]").error().bare,
              "invalid length 7, expected struct Limits with 6 elements");
    // A record with flattened parts has no array form.
    EXPECT_EQ(decode::from_json_text<Sample>("[]").error().bare,
              "invalid type: sequence, expected struct Sample");
}

TEST(DecodeJson, EnumGenericNotation) {
    // Besides the plain string, a variant may be written as an object with the variant's name as
    // its one key and null as its content.
    auto r = decode::from_json_text<Pair>(R"({"name":"a","count":1,"mode":{"always":null}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->mode, Mode::Always);
}

TEST(DecodeJson, OptionalWritingPolicies) {
    // Absent optionals are written in two ways, chosen per field: Pair's `extra` appears as null,
    // while Doc's `pair` is left out altogether. Empty containers are written in either case.
    Pair p{"a", 1, std::nullopt, Mode::Always};
    EXPECT_EQ(decode::to_json(p), R"({"name":"a","count":1,"extra":null,"mode":"always"})");
    Doc d;
    d.version = "1";
    EXPECT_EQ(decode::to_json(d), R"({"version":"1","samples":{},"pairs":[]})");
}

}  // namespace
}  // namespace kelvane::sample
