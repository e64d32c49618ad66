// Files compiled into the shell: the bridge script beside this header, the icon from icons/.
#pragma once

#include <string_view>

namespace tovira::shell::embedded {

std::string_view bridge_script();
std::string_view app_icon();  // SVG

}  // namespace tovira::shell::embedded
