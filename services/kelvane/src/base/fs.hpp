// File-system helpers: close-on-exec opens, mkdir -p, atomic writes, whole-file reads, and the
// checks and texts for paths built from outside input.
//
//   KV_TRY_VOID(base::make_dirs(dir, 0700, "Failed to create service directory"));
//   KV_TRY_VOID(base::atomic_write(dir / "instance.json", text, 0600));
//   KV_TRY(std::string bytes, base::read_file(path, "Failed to read marker file"));
//
// Failures are KelvaneError::FileSystem at the path concerned, with the message
// "{what}: {system error text}" (the `what` phrases are given per function), so a caller can pass
// its own phrase and return the error as it is. Every descriptor opened here is close-on-exec.
// Blocking calls: run them on the blocking pool. Thread-safe (no shared state).
//
// Layering: builds on error/ (its failures are KelvaneError values), which builds only on
// base/text; so neither may include this header.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "error/error.hpp"

namespace kelvane::base {

// open(2) with O_CLOEXEC added, retried on EINTR; the error is the errno value.
std::expected<UniqueFd, int> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Reads `fd` from its current offset to its end (a file, a pipe, a socket: whatever read(2)
// takes), retrying on EINTR; the error is the errno value. `size_hint` is the size the caller
// expects (a regular file's st_size): the buffer is made one byte larger, so a file of that size
// is read without growing it (a hint above 64 MiB counts as 64 MiB; the buffer grows as data
// comes). A descriptor in non-blocking mode fails with EAGAIN where it would wait. Blocking.
std::expected<std::string, int> read_all(int fd, std::uint64_t size_hint = 0);

// Creates `path` and every missing parent (as mkdir -p). New directories are made with `mode`
// (less the umask); existing ones are left alone. A component that exists but is not a
// directory fails. Error: FileSystem at `path`, "{what}: {e}".
Result<void> make_dirs(const std::filesystem::path& path, mode_t mode = 0755,
                       std::string_view what = "Failed to create directory");

// Replaces `path` with `bytes` in one step: a new temporary file in the same directory (created
// exclusively, never through a symlink, with exactly `mode` whatever the umask), written whole,
// its data synced (fdatasync), renamed over `path`, then the directory fsynced; the directory is
// opened once for all three steps. The temporary file is removed on any
// failure; `path` is then unchanged. Errors (FileSystem):
//   temporary path: "Failed to create temp file: {e}", "Failed to write to temp file: {e}",
//                   "Failed to sync temp file: {e}", "Failed to rename to {path}: {e}"
//   directory:      "Failed to sync directory: {e}"   (the new content is already in place)
Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                          mode_t mode = 0644);

// The whole content of a file (bytes, not checked as UTF-8). Error: FileSystem at `path`,
// "{what}: {e}".
Result<std::string> read_file(const std::filesystem::path& path,
                              std::string_view what = "Failed to read file");

// The content of a regular file of at most `max_bytes` bytes, for files named from outside (a
// path in an API request): the open never waits (O_NONBLOCK: a FIFO without a writer, a device)
// and never takes a controlling terminal, the descriptor is checked with fstat before anything is
// read, and at most `max_bytes` + 1 bytes are ever read, so a file that grows while it is read is
// cut there and refused. Error: FileSystem at `path`, "{what}: {e}", where {e} is the system's text
// ("No such file or directory", "Is a directory") or one of "Path contains a NUL byte" (nothing is
// opened), "Not a regular file", "File is larger than {max_bytes} bytes". Blocking.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                      std::string_view what = "Failed to read file");

// The path as UTF-8 text for messages and JSON: invalid bytes become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Checks a service name that becomes a path component. Returns the refusal text, e.g.
// "Invalid service name '..': '.' and '..' are not allowed", for "", ".", "..", and names that
// contain '/' or NUL; nullopt for an acceptable name.
std::optional<std::string> check_service_name(std::string_view name);

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

}  // namespace kelvane::base
