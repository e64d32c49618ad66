// The launchd definition of the Kelvane service: a property list that runs the executable with
// the service's arguments at login and keeps it alive.
//
//   std::string plist = launchd_plist("/Applications/Tovira.app/Contents/MacOS/kelvane");
//
// The text is fixed (24 lines, four spaces per nesting level, no line feed after the closing
// tag) but for the executable path, which appears once, in the first element of
// ProgramArguments, XML-escaped. Only launchd gets it: on every other manager the install
// request carries no definition. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tovira {

// `binary_path` is the path's display form (UTF-8).
std::string launchd_plist(std::string_view binary_path);

}  // namespace tovira
