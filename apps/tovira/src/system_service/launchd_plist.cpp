/*
 * Produces the launchd property list by putting the escaped executable path into a fixed template.
 */
#include "system_service/launchd_plist.hpp"

#include "manifest/template.hpp"

namespace tovira {

namespace {

// This must match the text inside kTemplate exactly. If it were not found, find would return npos
// and replace would throw std::out_of_range.
constexpr std::string_view kPlaceholder = "BINARY_PATH_PLACEHOLDER";

constexpr std::string_view kTemplate =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
    <dict>
        <key>Label</key>
        <string>com.rbq.kelvane</string>
        <key>ProgramArguments</key>
        <array>
            <string>BINARY_PATH_PLACEHOLDER</string>
            <string>run</string>
            <string>--api-enabled</string>
            <string>--api-port</string>
            <string>7333</string>
        </array>
        <key>RunAtLoad</key>
        <true/>
        <key>KeepAlive</key>
        <true/>
        <key>AssociatedBundleIdentifiers</key>
        <array>
            <string>com.rbq.tovira</string>
        </array>
    </dict>
</plist>)";

}  // namespace

std::string launchd_plist(std::string_view binary_path) {
    // One replacement: a path that itself contains the placeholder's name stays as it is.
    std::string text(kTemplate);
    // The path is escaped because a raw "&" or "<" in it would make the XML malformed. The
    // placeholder appears once in the template, so the first match is the right one.
    text.replace(text.find(kPlaceholder), kPlaceholder.size(),
                 kelvane::manifest::escape_html(binary_path));
    return text;
}

}  // namespace tovira
