/*
 * Checks event names and builds the JavaScript call that delivers an event to the page.
 */
#include "shell/events.hpp"

#include "base/json/writer.hpp"

namespace tovira::shell {

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
    // The && guard makes the script do nothing on a page where the dispatch function is not
    // defined.
    std::string script = "window.__TOVIRA_DISPATCH__ && window.__TOVIRA_DISPATCH__(";
    kelvane::json::append_quoted(script, event);
    script += ",";
    // The payload is passed as a string, not as an object literal: {"a":1} becomes "{\"a\":1}".
    kelvane::json::append_quoted(script, payload_json);
    script += ");";
    return script;
}

}  // namespace tovira::shell
