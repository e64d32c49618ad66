// Events from the shell to the page: a name and a payload of JSON text, delivered to the
// listeners that the page registered through the bridge script (bridge_script.js).
#pragma once

#include <string>
#include <string_view>

namespace tovira::shell {

// Names are ASCII letters, digits and "-", "/", ":", "_", not empty.
bool valid_event_name(std::string_view name);

// The script that hands one event to the page's listeners. Precondition: valid_event_name.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);

}  // namespace tovira::shell
