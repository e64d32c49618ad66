/*
 * Turns text from a file or a URL into a Manifest and keeps credentials and long quoted values out
 * of the messages it produces. Both loaders go the same way: fetch under the size limit, settle
 * the character encoding, parse with from_string, and pass a parse error through cut_error.
 * load_manifest_file does not call check_manifest_path, so a caller that needs those rules applies
 * them first.
 */
#include "orchestrator/manifest_source.hpp"

#include <fmt/format.h>

#include "base/duration.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "http/charset.hpp"
#include "http/client.hpp"

namespace kelvane::orchestrator {
namespace {

constexpr std::string_view kTarget = "kelvane::manifest::manifest";
constexpr std::size_t kQuotedLimit = 32;

// The reader's error with its quoted values cut; the kind stays.
// from_string fails with Manifest errors only, whose one payload is the text.
KelvaneError cut_error(const KelvaneError& e) {
    if (e.kind() != KelvaneError::Kind::Manifest) return e;
    return KelvaneError::manifest(cut_quoted_values(e.text()));
}

}  // namespace

Result<void> check_manifest_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        return Unexpected(KelvaneError::config("NUL bytes in paths are not allowed"));
    }
    // A plain substring test, so "/etc/a..b" is refused too although it names no parent directory.
    // Since it runs before the absolute check, "../x" is reported as traversal.
    if (path.find("..") != std::string_view::npos) {
        return Unexpected(KelvaneError::config("Path traversal is not allowed"));
    }
    if (!path.starts_with('/')) {
        return Unexpected(KelvaneError::config("Only absolute paths are allowed"));
    }
    return {};
}

std::string redact_url(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const std::size_t host_at = scheme_end + 3;
    const std::size_t authority_end = url.find_first_of("/?#", host_at);
    // Without a path, query or fragment authority_end is npos; the length is then far too large
    // and substr clamps it to the end of the url.
    std::string_view authority = url.substr(host_at, authority_end - host_at);
    std::string out(url.substr(0, host_at));
    // The last '@' ends the userinfo, so a password with a raw '@' is hidden whole: "u:p@ss@host"
    // becomes "***@host". The prefix removed stops short of that '@', which is why it still
    // appears.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        out += "***";
        authority.remove_prefix(at);
    }
    out += authority;
    if (authority_end == std::string_view::npos) return out;
    std::string_view rest = url.substr(authority_end);
    const std::size_t q = rest.find('?');
    if (q == std::string_view::npos) return out + std::string(rest);
    out += rest.substr(0, q + 1);
    rest.remove_prefix(q + 1);
    const std::size_t hash = rest.find('#');
    std::string_view query = rest.substr(0, hash);
    bool first = true;
    // Keeps names and hides values: "token=abc&x=&flag" becomes "token=***&x=&flag", since an
    // empty value or a bare name has nothing to replace. `first` lets an empty query through once,
    // where it adds nothing and breaks. A trailing '&' is dropped, because the remainder is then
    // empty and `first` is already false.
    while (!query.empty() || first) {
        const std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (!first) out += '&';
        first = false;
        const std::size_t eq = pair.find('=');
        out += eq == std::string_view::npos ? pair : pair.substr(0, eq + 1);
        if (eq != std::string_view::npos && eq + 1 < pair.size()) out += "***";
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    if (hash != std::string_view::npos) out += rest.substr(hash);
    return out;
}

std::string cut_quoted_values(std::string_view message) {
    std::string out;
    std::size_t i = 0;
    while (i < message.size()) {
        const std::size_t open = message.find('"', i);
        if (open == std::string_view::npos) break;
        const std::size_t close = message.find('"', open + 1);
        if (close == std::string_view::npos) break;
        std::string_view value = message.substr(open + 1, close - open - 1);
        out += message.substr(i, open + 1 - i);
        // Count characters, not bytes, so that a cut never splits one.
        std::size_t chars = 0, at = 0;
        while (at < value.size() && chars < kQuotedLimit) {
            // At least one byte is taken per step, so a reported length of 0 could not stall the
            // loop. With 40 ASCII characters `at` stops at 32 and the ellipsis follows; with
            // exactly 32 it reaches the end and the value stays whole.
            const std::size_t len = std::max<std::size_t>(1, base::utf8_sequence(value, at).length);
            at += len;
            ++chars;
        }
        out += value.substr(0, at);
        if (at < value.size()) out += "…";
        out += '"';
        i = close + 1;
    }
    // `i` stands just past the last closing quote handled, so this adds the tail, or the whole
    // message when it holds no pair of quotes.
    out += message.substr(std::min(i, message.size()));
    return out;
}

Result<manifest::Manifest> load_manifest_file(const std::string& path) {
    KV_LOG_INFO(kTarget, "Loading manifest from file: {}", path);
    KV_TRY(std::string text,
           base::read_regular_file(path, kManifestSizeLimit, "Failed to read manifest file"));
    std::string checked;
    base::append_utf8_lossy(checked, text);
    // The lossy copy differs from its input only where a malformed sequence was replaced, so
    // comparing the two is the validity test.
    if (checked != text) {
        return Unexpected(KelvaneError::file_system(
            path, "Failed to read manifest file: stream did not contain valid UTF-8"));
    }
    auto m = manifest::Manifest::from_string(text);
    if (!m) return Unexpected(cut_error(m.error()));
    return m;
}

async::awaitable<Result<manifest::Manifest>> load_manifest_url(std::string url,
                                                               std::chrono::nanoseconds timeout) {
    const std::string shown = redact_url(url);
    KV_LOG_INFO(kTarget, "Loading manifest from URL: {} (timeout: {})", shown,
                base::format_duration(base::Duration::from_chrono(timeout)));
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        co_return Unexpected(KelvaneError::config("URL must start with http:// or https://"));
    }
    http::ClientOptions options;
    options.timeout = timeout;
    options.max_body_bytes = kManifestSizeLimit;
    auto client = http::Client::create(options);
    if (!client) {
        co_return Unexpected(
            with_context("Failed to create HTTP network client", client.error().description));
    }
    auto sink = std::make_shared<http::BufferSink>();
    auto head = co_await client->fetch(url, sink);
    // Refused for its announced size, a body counts as read, not as a failed download.
    const bool too_large = !head && head.error().kind == http::ErrorKind::TooLarge;
    // Failures are split by how far the request got. Without a response head it is a download
    // error; once the head has arrived, or when the body is too large, it falls through to the
    // read error below.
    if (!head && !head.error().head_received && !too_large) {
        co_return Unexpected(KelvaneError::network(
            fmt::format("Failed to download from '{}': {}", shown, head.error().description)));
    }
    if (head && !head->success()) {
        co_return Unexpected(KelvaneError::network(
            fmt::format("HTTP {} from '{}'", http::status_text(head->status), shown)));
    }
    if (!head) {
        co_return Unexpected(KelvaneError::network(
            fmt::format("Failed to read response from '{}': {}", shown, head.error().description)));
    }
    // Only a successful response gets here, so `head` can be dereferenced. Unlike a file, a body
    // may declare another charset, hence the decoding before the parse.
    const std::string text =
        http::decode_body(sink->body, head->header("Content-Type").value_or(""));
    auto m = manifest::Manifest::from_string(text);
    if (!m) co_return Unexpected(cut_error(m.error()));
    co_return m;
}

}  // namespace kelvane::orchestrator
