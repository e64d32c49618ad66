// The desktop's one result type: a value, or the failure as the text a user reads (in a dialog,
// on standard error, as a bridge command's answer). Every fallible function of the desktop
// returns it. Like kelvane::Result it is [[nodiscard]], so no failure is dropped unseen; drop one
// on purpose with kelvane::ignore_error(r, "why"). KV_TRY and KV_CO_TRY work on it as on the
// library's results.
//
//   shell::Result<int> parse_port(std::string_view text);
//   if (bad) return shell::Failure("Invalid port: " + std::string(text));
//
// Library calls keep their kelvane::Result up to the desktop function that makes them; that
// function turns the KelvaneError into the text its own callers show.
#pragma once

#include "error/error.hpp"

#include <expected>
#include <string>

namespace tovira::shell {

template <typename T>
using Result = kelvane::Expected<T, std::string>;

using Failure = std::unexpected<std::string>;

}  // namespace tovira::shell
