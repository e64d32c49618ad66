// The compact form of a duration that the controller's log events and error texts show.
//
//   compact_duration(std::chrono::milliseconds(2500));   // "2.5s"
//
// At one second or more: whole seconds with the suffix "s" and a decimal fraction only where
// needed ("5s", "2.5s"); below, the largest of ms, µs and ns in which the value is at least 1
// ("500ms", "1.5ms", "3µs", "7ns"). Zero and negative durations read "0ns". Pure; thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace kelvane::reconciler {

std::string compact_duration(std::chrono::nanoseconds d);

}  // namespace kelvane::reconciler
