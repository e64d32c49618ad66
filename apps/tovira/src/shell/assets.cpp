#include "shell/assets.hpp"

#include <utility>

namespace tovira::shell {

std::expected<AssetIndex, std::string> AssetIndex::build(std::span<const EmbeddedFile> files,
                                                         std::string content_security_policy) {
    AssetIndex index;
    for (const auto& f : files) index.files_.emplace(std::string(f.path), std::string(f.bytes));
    if (!index.files_.contains("index.html")) return std::unexpected("no index.html");
    index.policy_ = std::move(content_security_policy);
    return index;
}

AssetResponse AssetIndex::resolve(std::string_view path) const {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    auto it = files_.find(path);
    if (it == files_.end()) it = files_.find("index.html");
    return {200, mime_type_for(it->first), it->second};
}

std::string_view mime_type_for(std::string_view path) {
    // What a built web interface holds. WebKit trusts the type we give: an SVG or a font served
    // as octet-stream is not shown, and a module script not of a JavaScript type is not run.
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},      {".json", "application/json"}, {".map", "application/json"},
        {".svg", "image/svg+xml"}, {".png", "image/png"},         {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},   {".gif", "image/gif"},         {".webp", "image/webp"},
        {".ico", "image/x-icon"},  {".woff", "font/woff"},        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},      {".txt", "text/plain"},        {".wasm", "application/wasm"},
    };
    for (const auto& [extension, type] : types) {
        if (path.ends_with(extension)) return type;
    }
    return "application/octet-stream";
}

}  // namespace tovira::shell
