// What the view does with a navigation: load it (our own pages, and the blank and srcdoc
// documents that frames start with), hand it to the opener (anything else: the opener decides
// whether it may be opened at all), never load it.
#pragma once

#include <string_view>

namespace tovira::shell {

enum class Navigation { Load, HandToOpener };

// `uri` is the target of a navigation of any frame, or of a window.open.
Navigation judge_navigation(std::string_view uri);

// Whether `uri` is one of our own pages: tovira://localhost, any path under it.
bool on_asset_origin(std::string_view uri);

}  // namespace tovira::shell
