/*
 * Reads a descriptor one buffer at a time, either from its current position or over a fixed byte
 * range, and turns operating-system failures into text.
 */
#include "utils/byte_source.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace kelvane::utils {

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

FdSource::FdSource(int fd, std::size_t buffer_size) : fd_(fd), buffer_(buffer_size) {}

FdSource::FdSource(int fd, std::uint64_t offset, std::uint64_t length, std::size_t buffer_size)
    : fd_(fd),
      offset_(offset),
      remaining_(length),
      buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size, length))) {}

ReadResult<std::span<const std::uint8_t>> FdSource::next() {
    // Without this return a finished range would ask pread for 0 bytes and take the 0 it gets as a
    // premature end of file.
    if (offset_ && remaining_ == 0) return std::span<const std::uint8_t>();
    // With a 256 KiB buffer, a 600 KiB range is requested as 256, 256 and 88 KiB when no read
    // comes back short.
    const std::size_t want =
        offset_ ? static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), remaining_))
                : buffer_.size();
    while (true) {
        const ssize_t n = offset_ ? ::pread(fd_, buffer_.data(), want, static_cast<off_t>(*offset_))
                                  : ::read(fd_, buffer_.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (offset_) {
            // A range that outruns the file is an error, whereas a sequential read passes the same
            // 0 on as the empty end chunk.
            if (n == 0) return std::unexpected(ReadError("unexpected end of file"));
            *offset_ += static_cast<std::uint64_t>(n);
            remaining_ -= static_cast<std::uint64_t>(n);
        }
        return std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace kelvane::utils
