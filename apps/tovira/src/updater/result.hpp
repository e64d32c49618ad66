// The updater's results: a value or the plain error text that the update check prints and shows
// in its dialogs ("Failed to download and install update: {error}"). [[nodiscard]] like
// kelvane::Result, so no failure is dropped unseen.
#pragma once

#include "error/error.hpp"

#include <string>

namespace tovira::updater {

template <typename T>
using UpdateResult = kelvane::Expected<T, std::string>;

using UpdateError = std::unexpected<std::string>;

}  // namespace tovira::updater
