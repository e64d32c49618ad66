// The last lines of a log file, as the log-pattern health probe reads them.
//
//   KV_TRY(std::vector<std::string> lines, read_last_lines(stdout_path, 1000));   // blocking
//
// The file is read from its first byte to its end (what has been appended up to the moment the
// read reaches the end counts; a line being written counts with its written part). A line ends
// at a line feed, which is removed together with one carriage return directly before it; a last
// line without a line feed is a line too; an empty file has no lines. Only the newest
// `max_lines` lines are kept (oldest first in the result), so memory stays bounded by those
// lines plus the one being read. Bytes that are not UTF-8 (rotation cuts at an exact byte and may
// split a character) are decoded lossily, each ill-formed sequence becoming U+FFFD.
//
// Fails with KelvaneError::Io carrying the system's error when the file cannot be opened or read.
// Blocking: call it on the blocking pool. Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace kelvane::reconciler {

Result<std::vector<std::string>> read_last_lines(const std::filesystem::path& path,
                                                 std::size_t max_lines);

}  // namespace kelvane::reconciler
