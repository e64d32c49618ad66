#include "shell/navigation.hpp"

namespace tovira::shell {

bool on_asset_origin(std::string_view uri) {
    constexpr std::string_view origin = "tovira://localhost";
    if (!uri.starts_with(origin)) return false;
    uri.remove_prefix(origin.size());
    // The origin ends here: tovira://localhost.evil or tovira://localhost:81 are others.
    return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

Navigation judge_navigation(std::string_view uri) {
    if (on_asset_origin(uri)) return Navigation::Load;
    if (uri == "about:blank" || uri == "about:srcdoc") return Navigation::Load;
    // Blob URLs our pages made (a file the page offers for download) carry our origin.
    if (uri.starts_with("blob:") && on_asset_origin(uri.substr(5))) return Navigation::Load;
    return Navigation::HandToOpener;
}

}  // namespace tovira::shell
