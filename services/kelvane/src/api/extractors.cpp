/*
 * Turns the raw parts of a request (content type, path segment, query string) into checked values,
 * or into the full response that refuses them. The small scanners work on a string_view taken by
 * reference and eat what they accept from its front, so each call in parse_media_type starts where
 * the last one stopped. Query readers share one path: form_pairs splits and decodes, read_query
 * matches keys, parse_u64 converts. No state is kept between calls.
 */
#include "api/extractors.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "base/utf8.hpp"
#include "orchestrator/manifest_source.hpp"

namespace kelvane::api {

// A manifest read from a file or a URL is held to the bound of one posted in a body.
static_assert(kBodyLimit == orchestrator::kManifestSizeLimit);

namespace {

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

void skip_blanks(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Takes the longest run of token characters off the front of s; when there is none, the result is
// empty and s is unchanged. The returned view points into the caller's text.
std::string_view take_token(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && is_tchar(s[n])) ++n;
    auto token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

// A quoted parameter value, backslash escapes allowed; false when it does not close.
bool skip_quoted(std::string_view& s) {
    // The caller has already seen the opening quote at the front, so s is not empty here.
    s.remove_prefix(1);
    while (!s.empty()) {
        char c = s.front();
        s.remove_prefix(1);
        if (c == '"') return true;
        if (c == '\\') {
            if (s.empty()) return false;
            // Drops the escaped character without looking at it, so an escaped quote does not
            // close the value.
            s.remove_prefix(1);
        }
    }
    return false;
}

// type "/" subtype *( OWS ";" OWS name "=" ( token / quoted-string ) ), lower-cased.
std::optional<std::pair<std::string, std::string>> parse_media_type(std::string_view s) {
    // With "Application/JSON; charset=utf-8" the type stops at "/", the subtype at ";", and the
    // loop eats one parameter per turn, leaving {"application", "json"}.
    skip_blanks(s);
    auto type = take_token(s);
    if (type.empty() || s.empty() || s.front() != '/') return std::nullopt;
    s.remove_prefix(1);
    auto subtype = take_token(s);
    if (subtype.empty()) return std::nullopt;
    for (;;) {
        skip_blanks(s);
        if (s.empty()) break;
        if (s.front() != ';') return std::nullopt;
        s.remove_prefix(1);
        skip_blanks(s);
        if (s.empty()) break;  // a trailing ";" is tolerated
        // No blank may stand on either side of the "=", so "charset = utf-8" is refused.
        if (take_token(s).empty() || s.empty() || s.front() != '=') return std::nullopt;
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '"') {
            if (!skip_quoted(s)) return std::nullopt;
        } else if (take_token(s).empty()) {
            return std::nullopt;
        }
    }
    return std::pair{lower(type), lower(subtype)};
}

bool is_visible_text(std::string_view s) {
    // Read as unsigned, bytes from 0x80 up compare above 0x7e and are refused even where char is
    // signed.
    for (unsigned char c : s) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Two characters must follow the "%", so a "%4" at the end is copied through.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_digit(s[i + 1]);
            int lo = hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // The loop's own step then passes the last digit. Decoded bytes are not looked at
                // again: "%2B" gives a plus even in a query, and "%2541" gives "%41", not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
    }
    return out;
}

bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto seq = base::utf8_sequence(s, i);
        if (!seq.valid) return false;
        i += seq.length;
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        // Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its key or
        // value.
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto key = pair.substr(0, eq);
        // A key without "=" gets an empty value, so "limit" alone reads like "limit=", which
        // parse_u64 refuses.
        auto value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        out.emplace_back(percent_decode(key, true), percent_decode(value, true));
    }
    return out;
}

// Decimal text to u64, with the messages users of the query see.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view s) {
    if (s.empty()) return std::unexpected("cannot parse integer from empty string");
    // A lone "+" is kept and then fails as an invalid digit.
    if (s.front() == '+' && s.size() > 1) s.remove_prefix(1);
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, which could wrap. At v = 1844674407370955161, digit 5
        // passes and gives UINT64_MAX; digit 6 lowers the bound to 1844674407370955160 and is
        // refused.
        if (v > (UINT64_MAX - digit) / 10) {
            return std::unexpected("number too large to fit in target type");
        }
        v = v * 10 + digit;
    }
    return v;
}

// Ties a query key to the caller's optional that receives its number; the target must outlive the
// read_query call.
struct QueryField {
    std::string_view key;
    std::optional<std::uint64_t>* target;
};

http::Response query_refusal(std::string message) {
    return text_response(http::Status::bad_request,
                         "Failed to deserialize query string: " + std::move(message));
}

// Returns nothing on success. Pairs are taken in query order and the first fault decides the
// answer; earlier targets may be filled by then, so callers drop them on a refusal.
std::optional<http::Response> read_query(const http::Request& req,
                                         std::initializer_list<QueryField> fields) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : form_pairs(req.query())) {
        std::size_t i = 0;
        for (const auto& field : fields) {
            if (field.key == key) {
                // Keys are compared after decoding, so "limit=1&%6Cimit=2" counts as a duplicate.
                if (seen[i]) return query_refusal(decode::duplicate_field(key));
                seen[i] = true;
                auto number = parse_u64(value);
                if (!number) return query_refusal(std::move(number.error()));
                *field.target = *number;
            }
            ++i;
        }
    }
    return std::nullopt;
}

}  // namespace

bool is_json_content_type(const http::Request& req) {
    auto value = req.header("Content-Type");
    if (!value || !is_visible_text(*value)) return false;
    auto media = parse_media_type(*value);
    if (!media || media->first != "application") return false;
    const std::string& sub = media->second;
    // The size test refuses a bare "+json" with nothing before the suffix.
    return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

Extracted<std::string> path_param(const http::Request& req, std::string_view name) {
    auto raw = req.param(name);
    // In a path "+" stays a plus. An absent parameter becomes an empty string and is returned as a
    // value, not as a refusal.
    std::string value = raw ? percent_decode(*raw, false) : std::string();
    // Checked after decoding, since "%FF" is plain ASCII until it becomes the byte 0xFF.
    if (!is_utf8(value)) {
        return std::unexpected(
            text_response(http::Status::bad_request,
                          "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"));
    }
    return value;
}

Extracted<PaginationQuery> pagination_query(const http::Request& req) {
    PaginationQuery q;
    if (auto refusal = read_query(req, {{"limit", &q.limit}, {"offset", &q.offset}})) {
        return std::unexpected(std::move(*refusal));
    }
    return q;
}

Extracted<LogsQuery> logs_query(const http::Request& req) {
    LogsQuery q;
    if (auto refusal = read_query(req, {{"lines", &q.lines}})) {
        return std::unexpected(std::move(*refusal));
    }
    return q;
}

// An absent key succeeds with nullopt, while a key present with an empty value is refused.
Extracted<std::optional<std::uint64_t>> uint_query_field(const http::Request& req,
                                                         std::string_view key) {
    std::optional<std::uint64_t> value;
    if (auto refusal = read_query(req, {{key, &value}}))
        return std::unexpected(std::move(*refusal));
    return value;
}

namespace detail {

http::Response json_bad_request_refusal(BodyRefusal refusal) {
    switch (refusal) {
        case BodyRefusal::ContentType:
            return error_response(http::Status::unsupported_media_type,
                                  "Content-Type header is required for JSON requests");
        case BodyRefusal::TooLarge:
            return error_response(http::Status::bad_request, "Invalid JSON request");
        case BodyRefusal::Syntax:
            return error_response(http::Status::bad_request, "Malformed JSON syntax");
        case BodyRefusal::Data:
            break;
    }
    return error_response(http::Status::bad_request,
                          "Failed to set manifest: Invalid manifest format");
}

// The content type and size refusals come before any decoding, so json_body passes a null failure
// for them and their answers do not use text. With path "a.b" and message "m", text is "a.b: m".
http::Response json_body_refusal(BodyRefusal refusal, const decode::ReadError* failure) {
    std::string text;
    if (failure)
        text = failure->path.empty() ? failure->message : failure->path + ": " + failure->message;
    switch (refusal) {
        case BodyRefusal::ContentType:
            return text_response(http::Status::unsupported_media_type,
                                 "Expected request with `Content-Type: application/json`");
        case BodyRefusal::TooLarge:
            return text_response(http::Status::payload_too_large,
                                 "Failed to buffer the request body: length limit exceeded");
        case BodyRefusal::Syntax:
            return text_response(http::Status::bad_request,
                                 "Failed to parse the request body as JSON: " + text);
        case BodyRefusal::Data:
            break;
    }
    return text_response(http::Status::unprocessable_entity,
                         "Failed to deserialize the JSON body into the target type: " + text);
}

}  // namespace detail

}  // namespace kelvane::api
