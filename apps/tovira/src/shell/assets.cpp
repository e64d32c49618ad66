/*
 * Turns the embedded files into an index of ready-to-serve bodies and answers request paths from
 * it. build does the costly part once: it copies each file and inserts the policy tag into HTML,
 * at a place found by a small scan of the page's opening. resolve then only cleans the path, looks
 * it up and returns views into the index.
 */
#include "shell/assets.hpp"

#include <fmt/format.h>

#include <optional>

#include "http/file_server.hpp"
#include "manifest/template.hpp"

namespace tovira::shell {
namespace {

constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kHtml = "text/html";

// A decoded path that could step out of the tree or that no file name in it can hold.
bool is_refused(std::string_view path) {
    // Checked on the whole path first, since neither character separates segments in the loop
    // below.
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
        return true;
    // Compares whole segments: "/a/../b" splits into "", "a" and "..", and is refused, while
    // "a..b" is a single segment and passes.
    while (true) {
        auto slash = path.find('/');
        auto segment = path.substr(0, slash);
        if (segment == "." || segment == "..") return true;
        if (slash == std::string_view::npos) return false;
        path.remove_prefix(slash + 1);
    }
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Only `s` is lowered, so `prefix` must be given in lower case.
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Past the whitespace, comments and declarations (the doctype) that start at `pos`.
std::size_t skip_prologue(std::string_view html, std::size_t pos) {
    // Each round skips whitespace and then one construct. In "<!doctype html>" the '>' is at 14,
    // so `pos` becomes 15 and the next round goes on from there. An unterminated construct leaves
    // `end` at npos, and the scan stops in front of it.
    while (true) {
        while (pos < html.size() && is_html_space(html[pos])) ++pos;
        std::string_view rest = html.substr(pos);
        std::size_t end = std::string_view::npos;
        if (rest.starts_with("<!--")) {
            end = rest.find("-->", 4);
            if (end != std::string_view::npos) end += 3;
        } else if (rest.starts_with("<!") || rest.starts_with("<?")) {
            end = rest.find('>');
            if (end != std::string_view::npos) end += 1;
        }
        if (end == std::string_view::npos) return pos;
        pos += end;
    }
}

// Just past the opening tag `<name ...>` when one starts at `pos`. An attribute value quoted
// after its '=' may hold a '>'; elsewhere a quote is only a character.
std::optional<std::size_t> open_tag_end(std::string_view html, std::size_t pos,
                                        std::string_view name) {
    std::string_view rest = html.substr(pos);
    if (!rest.starts_with('<') || !starts_with_ascii_ci(rest.substr(1), name)) return std::nullopt;
    std::size_t i = 1 + name.size();
    if (i < rest.size() && !is_html_space(rest[i]) && rest[i] != '/' && rest[i] != '>')
        return std::nullopt;  // another element: <header>, <html-like>
    // In `<html data-x="a>b">` the '=' sets `after_equals` and the next '"' opens the quote, so
    // the first '>' is passed over and the second ends the tag. Whitespace keeps `after_equals`
    // set, because a value may follow the '=' after a space.
    char quote = 0;
    bool after_equals = false;
    for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '>') {
            return pos + i + 1;
        } else if (after_equals && (c == '"' || c == '\'')) {
            quote = c;
            after_equals = false;
        } else if (c == '=') {
            after_equals = true;
        } else if (!is_html_space(c)) {
            after_equals = false;
        }
    }
    return std::nullopt;
}

// Where the policy's <meta> goes: after <head>, else after <html>, else after the prologue.
std::size_t policy_position(std::string_view html) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // A leading byte order mark is 3 bytes long and is stepped over, so the tag never lands before
    // it.
    std::size_t pos = skip_prologue(html, html.starts_with(kBom) ? kBom.size() : 0);
    std::size_t fallback = pos;
    if (auto end = open_tag_end(html, pos, "html")) {
        fallback = *end;
        pos = skip_prologue(html, *end);
    }
    // For "<html><head>" the fallback is 6 and the result 12; for "<html><body>" no head is found
    // and 6 is returned.
    return open_tag_end(html, pos, "head").value_or(fallback);
}

std::string with_policy(std::string_view html, std::string_view policy) {
    std::size_t at = policy_position(html);
    // Escaping keeps a quote in the policy from ending the content attribute early.
    return fmt::format(R"({}<meta http-equiv="Content-Security-Policy" content="{}">{})",
                       html.substr(0, at), kelvane::manifest::escape_html(policy), html.substr(at));
}

}  // namespace

Result<AssetIndex> AssetIndex::build(std::span<const EmbeddedFile> files,
                                     std::string content_security_policy) {
    AssetIndex index;
    for (const auto& f : files) {
        std::string body = mime_type_for(f.path) == kHtml
                               ? with_policy(f.bytes, content_security_policy)
                               : std::string(f.bytes);
        // emplace keeps the first entry if a path occurs twice.
        index.files_.emplace(std::string(f.path), std::move(body));
    }
    if (!index.files_.contains(kIndex)) {
        return std::unexpected(fmt::format(
            "the embedded web interface has no index.html among its {} files", files.size()));
    }
    // Moved only now, because the loop above still needs the text for each HTML file.
    index.policy_ = std::move(content_security_policy);
    return index;
}

AssetResponse AssetIndex::resolve(std::string_view path) const {
    // The cut comes before decoding, so an encoded "%3F" stays part of the name instead of
    // starting a query.
    path = path.substr(0, path.find_first_of("?#"));
    auto decoded = kelvane::http::percent_decode(path);
    // The check looks at the decoded text, so "/%2e%2e/x" is refused just like "/../x".
    if (!decoded || is_refused(*decoded)) return {404, "text/plain", {}};
    std::string_view name = *decoded;
    if (name.starts_with('/')) name.remove_prefix(1);
    auto it = files_.find(name);
    if (it == files_.end()) it = files_.find(kIndex);
    // The type comes from the entry found, not from the request, so a fallback to index.html is
    // sent as text/html. Both views avoid `decoded`, which dies with this call.
    return {200, mime_type_for(it->first), it->second};
}

std::string_view mime_type_for(std::string_view path) {
    std::string_view type = kelvane::http::content_type_for(path);
    // Without a ';' find gives npos and the whole type is kept. build compares the result with
    // plain "text/html", so parameters must be gone.
    return type.substr(0, type.find(';'));
}

}  // namespace tovira::shell
