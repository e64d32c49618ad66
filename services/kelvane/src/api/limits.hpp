// The API's request limits, shared by the server (which reads at most one byte more, so that a
// reader can tell an oversized body from a full one) and the body readers (which refuse it).
#pragma once

#include <cstddef>

namespace kelvane::api {

// The largest request body the API accepts, in bytes (10 MiB).
inline constexpr std::size_t kBodyLimit = 10 * 1024 * 1024;

}  // namespace kelvane::api
