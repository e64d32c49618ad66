// The web user interface's files, compiled into the executable, and how a request path under
// tovira://localhost/ maps onto them.
//
//   auto index = AssetIndex::build(ui_assets::files(), content_security_policy(sources));
//   AssetResponse r = index->resolve("/settings");   // index.html: the interface routes itself
//
// resolve takes the URI's path as sent (percent-encoded) and decodes it once, so an encoded name
// of a real file finds it. The query and fragment are ignored. "/" and any path that names no
// file answer index.html with 200, so a reload on a client-side route (/settings,
// /services/web) works. A path that decodes to a ".." or "." segment, a NUL or a backslash, or
// that holds a malformed %-escape, answers 404 with an empty text/plain body.
//
// MIME types come from the file's extension (mime_type_for). Files served as text/html carry the
// Content-Security-Policy as `<meta http-equiv="Content-Security-Policy" content="...">` right
// after the opening <head> tag; without one, right after <html>; without that, after the leading
// doctype and comments (before them would put the page in quirks mode). Every other byte is kept.
// The window sends the policy as a header with every answer too.
//
// Thread-safety: an AssetIndex is immutable after build; resolve may run on any thread. The
// views in an AssetResponse point into the index and live as long as it does (a move keeps them).
#pragma once

#include "shell/result.hpp"

#include <cstddef>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace tovira::shell {

struct EmbeddedFile {
    std::string_view path;  // relative to the built folder, "/"-separated: "assets/app.js"
    std::string_view bytes;
};

namespace ui_assets {
// The generated table of the embedded web interface (cmake/embed_tree.cmake).
std::span<const EmbeddedFile> files();
}  // namespace ui_assets

struct AssetResponse {
    int status = 200;
    std::string_view mime_type;
    std::string_view body;
};

class AssetIndex {
public:
    // Fails when the files hold no index.html.
    static Result<AssetIndex> build(std::span<const EmbeddedFile> files,
                                    std::string content_security_policy);

    AssetResponse resolve(std::string_view path) const;
    const std::string& content_security_policy() const { return policy_; }

private:
    std::map<std::string, std::string, std::less<>> files_;  // path -> served body
    std::string policy_;
};

// The MIME type for a file name by its extension (ASCII case-insensitive), without parameters:
// the text files of a web build are UTF-8 and index.html says so itself. The table is the file
// server's (kelvane::http::content_type_for), which covers what a Vite build emits (html, js,
// mjs, css, json, map, svg, png, jpg, gif, webp, ico, woff, woff2, ttf, otf, txt, wasm,
// webmanifest); anything unknown is "application/octet-stream".
std::string_view mime_type_for(std::string_view path);

}  // namespace tovira::shell
