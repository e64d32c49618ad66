// ByteSource: a pull stream of bytes, handed out in chunks, that the decoders read from.
//
// A source returns its next chunk through `next()`; an empty chunk means the end of the stream.
// Failures are short descriptions (the operating system's text and number for I/O errors).
// FdSource reads a file descriptor from its current position or a byte range of it with pread,
// through one fixed buffer, so memory does not grow with what is read.
//
//   FdSource src(fd.get(), offset, length);     // a zip entry's compressed bytes
//   while (true) { KV_TRY(auto chunk, src.next()); if (chunk.empty()) break; ... }
//
// Not thread-safe; a source does not own its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvane::utils {

// A failure of a reader or decoder, described in one line.
using ReadError = std::string;
template <typename T>
using ReadResult = std::expected<T, ReadError>;

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The next chunk, valid until the next call; empty at the end of the stream.
    virtual ReadResult<std::span<const std::uint8_t>> next() = 0;
};

// "<strerror text> (os error <n>)".
std::string os_error_text(int err);

class FdSource final : public ByteSource {
public:
    static constexpr std::size_t kDefaultBuffer = 256 * 1024;

    // Reads `fd` sequentially from its current position to its end.
    explicit FdSource(int fd, std::size_t buffer_size = kDefaultBuffer);
    // Reads exactly `length` bytes starting at `offset` (pread); ends early only on error.
    FdSource(int fd, std::uint64_t offset, std::uint64_t length,
             std::size_t buffer_size = kDefaultBuffer);

    ReadResult<std::span<const std::uint8_t>> next() override;

private:
    int fd_;
    std::optional<std::uint64_t> offset_;  // set for a range read
    std::uint64_t remaining_ = 0;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace kelvane::utils
