#include "shell/assets.hpp"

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
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    return "application/octet-stream";
}

}  // namespace tovira::shell
