// The web user interface's files, compiled into the executable, and how a request path under
// tovira://localhost/ maps onto them.
//
//   auto index = AssetIndex::build(ui_assets::files(), content_security_policy(sources));
//   AssetResponse r = index->resolve("/settings");   // index.html: the interface routes itself
//
// resolve: the query and fragment are ignored; "/" and any path that names no file answer
// index.html (so a reload on a client-side route works); a path with "..", a NUL or a
// backslash answers 404. MIME types come from the file's extension (mime_type_for). HTML files
// are served with the Content-Security-Policy as a <meta> element at the start of <head>, and
// every answer carries the policy as a header too.
//
// Thread-safety: an AssetIndex is immutable after build; resolve may run on any thread.
#pragma once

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
    static std::expected<AssetIndex, std::string> build(std::span<const EmbeddedFile> files,
                                                        std::string content_security_policy);

    AssetResponse resolve(std::string_view path) const;
    const std::string& content_security_policy() const { return policy_; }

private:
    std::map<std::string, std::string, std::less<>> files_;  // path -> served body
    std::string policy_;
};

std::string_view mime_type_for(std::string_view path);

}  // namespace tovira::shell
