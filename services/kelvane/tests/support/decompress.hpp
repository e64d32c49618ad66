// Decoders for compressed HTTP bodies in tests: gzip (zlib) and Brotli.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::test {

// The decoded bytes, or nothing when the input is not a complete, valid stream.
std::optional<std::string> gunzip(std::string_view data);
std::optional<std::string> unbrotli(std::string_view data);

}  // namespace kelvane::test
