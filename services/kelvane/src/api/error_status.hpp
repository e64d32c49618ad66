// api/error_status: which answer an operation's error gets, read from its message text.
//
//   if (error_status::is_conflict(message)) -> 409 ...
//
// The orchestrator's errors carry their meaning in their sentences, not in their kinds (a "not
// found" comes as a Service error as well as a ServiceNotFound), so the handlers recognise them
// by words. The words live here, once, beside the answer each group leads to:
//
//   is_conflict         "already", "state", "transition"          a start, stop or restart: 409
//   is_unknown          "No manifest", "not found"                 logs: 404
//   is_missing          is_unknown, or "not configured"            a start, stop or restart: 422
//   is_not_running      "not running"                              a health check: 422
//   is_refusal(m, r)    the refusal sentence r, anywhere in m      a reset: 409
//
// Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace kelvane::api::error_status {

bool is_conflict(std::string_view message);
bool is_unknown(std::string_view message);
bool is_missing(std::string_view message);
bool is_not_running(std::string_view message);
bool is_refusal(std::string_view message, std::string_view refusal);

}  // namespace kelvane::api::error_status
