/*
 * Checks the API's request readers and JSON envelopes directly, with requests built in memory and
 * no router or socket. Tables of cases feed one reader at a time, and a refusal is compared as a
 * whole: status, content type and exact body. The two JSON body readers are held to different
 * contracts: json_bad_request answers with fixed texts in a JSON envelope, json_body in plain text
 * with the decoder's path and position. A change to any wording or status therefore shows up here.
 */
#include "api/extractors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/models.hpp"
#include "manifest/service_overrides.hpp"

namespace kelvane::api {
namespace {

// Builds an HTTP/1.1 POST (11 is the version). Without a content type the header is left out
// altogether, which differs from passing an empty string.
http::Request make_request(std::string target, std::optional<std::string> content_type,
                           std::string body = {}) {
    http::WireRequest msg{http::Verb::post, target, 11};
    if (content_type) msg.set(http::Field::content_type, *content_type);
    msg.body() = std::move(body);
    return http::Request::from(std::move(msg));
}

// The parts of a response that the tests compare, gathered so that one equality check covers them
// and a failure prints them together.
struct Answer {
    unsigned status;
    std::string content_type;
    std::string body;
    bool operator==(const Answer&) const = default;
};

// GoogleTest finds this operator by argument lookup and uses it to print an Answer in failure
// messages.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << a.status << " [" << a.content_type << "] " << a.body;
}

// Flattens a response for comparison. A missing content type becomes an empty string, and a body
// that is not held as a string becomes a marker, so it cannot match an expected text by accident.
Answer answer_of(const http::Response& res) {
    auto type = res.headers.find(http::Field::content_type);
    const auto* body = std::get_if<std::string>(&res.body);
    return {static_cast<unsigned>(res.status),
            type == res.headers.end() ? "" : std::string(type->value()), body ? *body : "<stream>"};
}

// The value read when `value` is given, else exactly the `refusal` answer.
template <typename T>
void expect_extracted(const Extracted<T>& got, const std::optional<T>& value,
                      const Answer& refusal) {
    // A failed ASSERT returns from this helper only, so the caller's loop goes on to its next
    // case. The streamed text is evaluated only on failure, so error() is not called on a
    // successful result.
    if (value) {
        ASSERT_TRUE(got) << answer_of(got.error());
        EXPECT_EQ(*got, *value);
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(answer_of(got.error()), refusal);
    }
}

const std::string json = "application/json";
const std::string text = "text/plain; charset=utf-8";

// The message is inserted without JSON escaping, so it suits only texts free of quotes,
// backslashes and control characters.
Answer error_answer(unsigned status, std::string_view message) {
    return {status, json, "{\"error\":\"" + std::string(message) + "\"}"};
}

TEST(JsonContentType, AcceptsJsonAndJsonSuffixesOnly) {
    struct Case {
        std::optional<std::string> value;
        bool json;
    };
    // The accepted values show that case is ignored and that parameters and a +json suffix are
    // allowed. The refused ones pin the limits: something must precede +json, a parameter needs a
    // value, a quoted value must be closed, and a list of two types, a control character or a
    // non-ASCII byte spoils the header.
    const std::vector<Case> cases{
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"Application/JSON", true},
        {"application/merge-patch+json", true},
        {"application/vnd.kelvane.v1+json ; q=1", true},
        {std::nullopt, false},
        {"", false},
        {"json", false},
        {"text/json", false},
        {"application/jsonx", false},
        {"application/json-seq", false},
        {"application/+json", false},
        {"application/json; charset", false},
        {"application/json; charset=\"utf-8", false},
        {"application/json, text/plain", false},
        {"application/json\x01", false},
        {"application/json; name=caf\xC3\xA9", false},
    };
    for (const auto& c : cases) {
        // The placeholder keeps an absent header apart from an empty one in the failure trace.
        SCOPED_TRACE(c.value.value_or("<none>"));
        EXPECT_EQ(is_json_content_type(make_request("/", c.value)), c.json);
    }
}

TEST(JsonBadRequest, ReadsTheFirstValueOrAnswersWithItsFixedTexts) {
    // Well-formed JSON that does not fit the request type gets this text; text that cannot be
    // parsed gets the malformed one. The table also fixes two less obvious cases: an empty array
    // counts as invalid, an array of two strings as malformed.
    const auto invalid = error_answer(400, "Failed to set manifest: Invalid manifest format");
    const auto malformed = error_answer(400, "Malformed JSON syntax");
    struct Case {
        std::string name;
        std::optional<std::string> content_type;
        std::string body;
        std::optional<std::string> url;  // the value read, or
        Answer refusal = {};             // the answer instead
    };
    // Reading stops after the first value, so garbage behind it is accepted. An array of one
    // string fills the single member by position. Nesting is allowed to 128 levels: the outer
    // object plus 127 arrays passes, and with 128 arrays it is 129 and refused. The oversized body
    // is kBodyLimit + 1 spaces, and its own message shows that the length is reported rather than
    // the missing value.
    const std::vector<Case> cases{
        {"plain", json, R"({"url":"http://h/m.json"})", "http://h/m.json"},
        {"charset", "application/json; charset=utf-8", R"({"url":"x"})", "x"},
        {"suffix", "application/merge-patch+json", R"({"url":"x"})", "x"},
        {"other members ignored", json, R"({"path":"p","url":"x","n":[1,{}]})", "x"},
        {"bytes after the value", json, R"({"url":"x"}}}garbage[)", "x"},
        {"one-string array", json, R"(["x"])", "x"},
        // The object is the first level.
        {"128 levels", json,
         "{\"n\":" + std::string(127, '[') + std::string(127, ']') + ",\"url\":\"x\"}", "x"},
        {"no content type", std::nullopt, R"({"url":"x"})", std::nullopt,
         error_answer(415, "Content-Type header is required for JSON requests")},
        {"text content type", "text/plain", R"({"url":"x"})", std::nullopt,
         error_answer(415, "Content-Type header is required for JSON requests")},
        {"empty body", json, "", std::nullopt, malformed},
        {"cut short", json, R"({"url":"x)", std::nullopt, malformed},
        {"broken", json, R"({url:"x"})", std::nullopt, malformed},
        {"not UTF-8", json, "{\"url\":\"\xFF\"}", std::nullopt, malformed},
        {"too deep", json,
         "{\"n\":" + std::string(200, '[') + std::string(200, ']') + ",\"url\":\"x\"}",
         std::nullopt, malformed},
        {"129 levels", json,
         "{\"n\":" + std::string(128, '[') + std::string(128, ']') + ",\"url\":\"x\"}",
         std::nullopt, malformed},
        {"two-string array", json, R"(["x","y"])", std::nullopt, malformed},
        {"missing member", json, R"({"path":"x"})", std::nullopt, invalid},
        {"repeated member", json, R"({"url":"x","url":"y"})", std::nullopt, invalid},
        {"wrong type", json, R"({"url":5})", std::nullopt, invalid},
        {"null", json, R"({"url":null})", std::nullopt, invalid},
        {"not an object", json, R"("x")", std::nullopt, invalid},
        {"empty array", json, "[]", std::nullopt, invalid},
        {"over the limit", json, std::string(kBodyLimit + 1, ' '), std::nullopt,
         error_answer(400, "Invalid JSON request")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The target is the same for all cases; only the content type and body vary.
        auto got = json_bad_request<SetManifestFromUrlRequest>(
            make_request("/api/manifest/url", c.content_type, c.body));
        if (c.url) {
            ASSERT_TRUE(got) << answer_of(got.error());
            EXPECT_EQ(got->url, *c.url);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(answer_of(got.error()), c.refusal);
        }
    }
}

// Separates the refusals by status: 415 for the content type, 413 for the length, 400 for syntax
// and 422 for valid JSON of the wrong type. Unlike json_bad_request, this reader refuses text
// after the first value.
TEST(JsonBody, AnswersInPlainTextWithThePathAndTheDecoderMessage) {
    struct Case {
        std::string name;
        std::optional<std::string> content_type;
        std::string body;
        Answer refusal;
    };
    const std::string parse = "Failed to parse the request body as JSON: ";
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    // Positions count from 1. In the nested cases the opening part up to the colon after A takes
    // 19 characters, so the offending character is at column 20. The path before the message names
    // the members leading there, and a top-level error has none.
    const std::vector<Case> cases{
        {"no content type",
         std::nullopt,
         "{}",
         {415, text, "Expected request with `Content-Type: application/json`"}},
        {"over the limit",
         json,
         std::string(kBodyLimit + 1, ' '),
         {413, text, "Failed to buffer the request body: length limit exceeded"}},
        {"empty", json, "", {400, text, parse + "EOF while parsing a value at line 1 column 1"}},
        {"trailing", json, "{} x", {400, text, parse + "trailing characters at line 1 column 4"}},
        {"nested syntax",
         json,
         R"({"web":{"env":{"A":}}})",
         {400, text, parse + "web.env.A: expected value at line 1 column 20"}},
        {"top-level type",
         json,
         "[]",
         {422, text,
          data + "invalid type: sequence, expected struct ServiceOverrides at line 1 column 1"}},
        {"nested type",
         json,
         R"({"web":{"env":{"A":1}}})",
         {422, text,
          data + "web.env.A: invalid type: integer `1`, expected a string at line 1 "
                 "column 20"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = json_body<manifest::ServiceOverrides>(
            make_request("/api/services/overrides", c.content_type, c.body));
        ASSERT_FALSE(got);
        EXPECT_EQ(answer_of(got.error()), c.refusal);
    }
    // The same document as the nested type case with the number quoted, which shows that the
    // value's type alone caused that refusal.
    auto ok = json_body<manifest::ServiceOverrides>(
        make_request("/api/services/overrides", json, R"({"web":{"env":{"A":"1"}}})"));
    ASSERT_TRUE(ok) << answer_of(ok.error());
    EXPECT_EQ(ok->at("web").env.at("A"), "1");
}

TEST(PathParam, PercentDecodesAndRefusesWhatIsNotUtf8) {
    struct Case {
        std::string raw;
        std::optional<std::string> value;  // nothing: refused
    };
    // A plus sign stays a plus here, unlike in a query string, and an incomplete or non-hex escape
    // is kept as written. Encoded slashes and dots are decoded, so a value may contain a slash.
    // The NUL case gives its length of 3 explicitly, because a string built from the bare literal
    // would stop after the first letter. Refused are a lone lead byte, escaped or raw, and an
    // encoded surrogate.
    const std::vector<Case> cases{
        {"web", "web"},
        {"a%20b", "a b"},
        {"a+b", "a+b"},
        {"caf%C3%A9", "caf\xC3\xA9"},
        {"%zz%4", "%zz%4"},
        {"%2F..%2f", "/../"},
        {std::string("a%00b"), std::string("a\0b", 3)},
        {"%FF", std::nullopt},
        {"%C3", std::nullopt},
        {"%ED%A0%80", std::nullopt},  // a surrogate
        {"\xC3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto req = make_request("/api/services/x", std::nullopt);
        // No router runs, so the parameter is filled in by hand, still percent-encoded as
        // path_param expects it.
        req.params = {{"name", c.raw}};
        expect_extracted(path_param(req, "name"), c.value,
                         {400, text, "Invalid URL: Invalid UTF-8 in `name`"});
    }
}

TEST(QueryReaders, ReadUnsignedFieldsOrRefuseWithTheParserMessage) {
    struct Case {
        std::string query;
        std::optional<PaginationQuery> value;  // nothing: refused with
        std::string message = {};
    };
    // The largest 64-bit unsigned value, 2^64 - 1; the table also tries the number one above it.
    const std::string max = "18446744073709551615";
    // Names and values are both percent-decoded, names are case-sensitive and unknown ones are
    // ignored. An encoded plus is accepted as a sign, while a bare one becomes a space and fails.
    // A repeated field is reported before its second value is parsed, so limit=5&limit=x complains
    // about the duplicate. Digits are read from the left, so a number that overflows before its
    // trailing x reports the overflow.
    const std::vector<Case> cases{
        {"", PaginationQuery{}},
        {"foo=1", PaginationQuery{}},
        {"limit=5&offset=10", PaginationQuery{5, 10}},
        {"&&offset=0&", PaginationQuery{std::nullopt, 0}},
        {"limit=" + max, PaginationQuery{UINT64_MAX, std::nullopt}},
        {"limit=%35", PaginationQuery{5, std::nullopt}},
        {"limit=%2B5", PaginationQuery{5, std::nullopt}},
        {"LIMIT=x", PaginationQuery{}},
        {"lim%69t=7", PaginationQuery{7, std::nullopt}},
        {"limit=5&limit=6", std::nullopt, "duplicate field `limit`"},
        {"limit=5&limit=x", std::nullopt, "duplicate field `limit`"},
        {"limit=abc", std::nullopt, "invalid digit found in string"},
        {"limit=", std::nullopt, "cannot parse integer from empty string"},
        {"limit", std::nullopt, "cannot parse integer from empty string"},
        {"offset=-1", std::nullopt, "invalid digit found in string"},
        {"offset=1.5", std::nullopt, "invalid digit found in string"},
        {"offset=+", std::nullopt, "invalid digit found in string"},
        {"offset=+5", std::nullopt, "invalid digit found in string"},  // "+" is a space
        {"offset=%205", std::nullopt, "invalid digit found in string"},
        {"offset=5%00", std::nullopt, "invalid digit found in string"},
        {"offset=5%FF", std::nullopt, "invalid digit found in string"},
        {"offset=18446744073709551616", std::nullopt, "number too large to fit in target type"},
        {"offset=99999999999999999999999x", std::nullopt, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        expect_extracted(pagination_query(make_request("/api/services?" + c.query, std::nullopt)),
                         c.value, {400, text, "Failed to deserialize query string: " + c.message});
    }
    // A bad limit does no harm here because logs_query does not know that field and skips it
    // unparsed.
    auto lines = logs_query(make_request("/api/services/web/logs?lines=20&limit=x", std::nullopt));
    ASSERT_TRUE(lines) << answer_of(lines.error());
    EXPECT_EQ(*lines, LogsQuery{20});
    // Repeating a field is refused even when both values are equal.
    auto twice = logs_query(make_request("/x?lines=1&lines=1", std::nullopt));
    ASSERT_FALSE(twice);
    EXPECT_EQ(answer_of(twice.error()),
              (Answer{400, text, "Failed to deserialize query string: duplicate field `lines`"}));
}

TEST(Envelopes, WriteCompactJsonInDeclaredOrder) {
    // An absent optional is left out of the object, not written as null.
    EXPECT_EQ(decode::to_json(ErrorResponse{"boom", std::nullopt}), R"({"error":"boom"})");
    EXPECT_EQ(decode::to_json(ErrorResponse{"boom", "why"}), R"({"error":"boom","details":"why"})");
    // The total is written as given and is independent of the number of elements: two items with a
    // total of 7.
    EXPECT_EQ(decode::to_json(PaginatedResponse<std::uint64_t>{{3, 1}, 7}),
              R"({"data":[3,1],"total":7})");
    // The inner braces build a list holding one request whose url is u, showing that elements
    // which are structs are written as objects.
    EXPECT_EQ(decode::to_json(PaginatedResponse<SetManifestFromUrlRequest>{{{"u"}}, 1}),
              R"({"data":[{"url":"u"}],"total":1})");
    // A default response still writes both members, with an empty array for the data.
    EXPECT_EQ(decode::to_json(PaginatedResponse<std::string>{}), R"({"data":[],"total":0})");
    // The input holds real quotes and a real newline. The expected text is a raw string, so its
    // backslashes are literal characters and show the escaping in the output.
    EXPECT_EQ(answer_of(error_response(http::Status::conflict, "say \"no\"\n")),
              (Answer{409, json, R"({"error":"say \"no\"\n"})"}));
}

}  // namespace
}  // namespace kelvane::api
