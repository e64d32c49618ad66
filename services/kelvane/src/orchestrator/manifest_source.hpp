// Manifest sources: reading a manifest from a file or a URL, and the checks and redactions that
// go with text from outside.
//
//   KV_TRY_VOID(check_manifest_path(path));              // absolute, no "..", no NUL
//   KV_TRY(Manifest m, load_manifest_file(path));
//   KV_CO_TRY(Manifest m, co_await load_manifest_url(url, std::chrono::seconds(3)));
//
// A file or a URL may hold anything, so its reader messages never echo it: a quoted value in a
// message is cut to its first 32 characters and "…" (`cut_quoted_values`). URLs may carry
// credentials (userinfo, a token in the query): every log line and error text shows them through
// `redact_url`. The HTTP client follows redirects to http and https only.
//
// Both sources are held to kManifestSizeLimit, the bound of a manifest posted in an API body: a
// file is read only when it is a regular file no larger than that (nothing else is opened in a
// way that could wait: a FIFO or a device is refused before the first read), and a download is
// stopped as soon as its body would pass it, so no more than that is ever held in memory.
//
// Log lines (target kelvane::manifest::manifest): INFO "Loading manifest from file: {path}",
// INFO "Loading manifest from URL: {url} (timeout: {t})". Thread-safe: no shared state.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/async/awaitable.hpp"
#include "error/error.hpp"
#include "manifest/manifest.hpp"

namespace kelvane::orchestrator {

// The largest manifest text read from a file or a URL, in bytes (10 MiB, as the API's body limit).
inline constexpr std::size_t kManifestSizeLimit = 10 * 1024 * 1024;

// Config "NUL bytes in paths are not allowed" for a path holding a NUL, "Path traversal is not
// allowed" for a path holding "..", then "Only absolute paths are allowed" for one not starting
// with "/".
Result<void> check_manifest_path(std::string_view path);

// "https://***@host/x?token=***": the userinfo and every query value replaced by "***".
std::string redact_url(std::string_view url);

// Every double-quoted run longer than 32 characters cut to its first 32 and "…".
std::string cut_quoted_values(std::string_view message);

// FileSystem "Failed to read manifest file: {e}" at the path ({e} as base::read_regular_file
// gives it: "No such file or directory", "Not a regular file", "File is larger than 10485760
// bytes", ...), or from_string's error (cut). Blocking: run it on the blocking pool.
Result<manifest::Manifest> load_manifest_file(const std::string& path);

// Config "URL must start with http:// or https://"; Network "Failed to download from '{url}':
// {e}", "HTTP {status} from '{url}'", "Failed to read response from '{url}': {e}" (a body over
// kManifestSizeLimit, announced or being received, is the last with {e} = "The response body is
// larger than 10485760 bytes"); or from_string's error (cut). {url} is redacted.
async::awaitable<Result<manifest::Manifest>> load_manifest_url(std::string url,
                                                               std::chrono::nanoseconds timeout);

}  // namespace kelvane::orchestrator
