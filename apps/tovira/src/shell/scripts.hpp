// Scripts compiled into the shell (generated from the .js files beside this header).
#pragma once

#include <string_view>

namespace tovira::shell::scripts {

std::string_view bridge_script();

}  // namespace tovira::shell::scripts
