#include "reconciler/log_relay.hpp"

#include <poll.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/log.hpp"

namespace kelvane::reconciler {

namespace {

// The relay does the work of the controller's output pumps and reports under its target.
constexpr std::string_view kTarget = "kelvane::reconciler::controller";

// Repair turns a byte into at most three, and the bytes held back from the previous slice into at
// most four: with slices of one read, the held text never outgrows this.
constexpr std::size_t kTextCapacity = kRelayLinePiece + 3 * kRelayReadBuffer + 4;

}  // namespace

RelayStream::RelayStream(std::string name, RotatingLogWriter log)
    : name_(std::move(name)), log_(std::move(log)) {
    // Allocated once: growing by doubling would leave a trail of freed, dirty blocks behind.
    text_.reserve(kTextCapacity);
}

void RelayStream::feed(std::string_view bytes) {
    while (!bytes.empty() && !failed_) {
        const auto slice = bytes.substr(0, kRelayReadBuffer);
        feed_slice(slice);
        bytes.remove_prefix(slice.size());
    }
}

void RelayStream::write(std::string_view bytes) {
    if (failed_ || bytes.empty()) return;
    if (int err = log_.write(bytes)) {
        failed_ = true;
        base::log::emit(base::log::Level::Warn, kTarget,
                        "Failed to write to " + name_ +
                            " log: " + std::error_code(err, std::system_category()).message());
    }
}

void RelayStream::feed_slice(std::string_view bytes) {
    const std::size_t held = text_.size();  // holds no line feed
    repair_.feed(bytes, text_);
    // Every finished line goes out in one write, each "\r\n" made "\n" in place.
    const auto found = std::string_view(text_).substr(held).rfind('\n');
    if (found != std::string_view::npos) {
        const std::size_t last = held + found;
        std::size_t kept = 0;
        for (std::size_t i = 0; i <= last; ++i) {
            if (text_[i] == '\r' && text_[i + 1] == '\n') continue;
            text_[kept++] = text_[i];
        }
        write(std::string_view(text_).substr(0, kept));
        text_.erase(0, last + 1);
        line_open_ = false;
    }
    if (failed_) {
        text_ = std::string();
        return;
    }
    if (text_.size() >= kRelayLinePiece) {
        // A "\r" at the end may yet be part of a line end: it waits for the next byte.
        const std::size_t piece = text_.size() - (text_.back() == '\r' ? 1 : 0);
        write(std::string_view(text_).substr(0, piece));
        text_.erase(0, piece);
        line_open_ = true;
    }
}

void RelayStream::finish() {
    repair_.finish(text_);
    if (!text_.empty() || line_open_) {
        text_ += '\n';
        write(text_);
    }
    text_ = std::string();
    line_open_ = false;
}

void run_log_relay(base::UniqueFd stdout_fd, base::UniqueFd stderr_fd, RotatingLogWriter stdout_log,
                   RotatingLogWriter stderr_log) {
    std::array<base::UniqueFd, 2> fds{std::move(stdout_fd), std::move(stderr_fd)};
    std::array<RelayStream, 2> streams{RelayStream("stdout", std::move(stdout_log)),
                                       RelayStream("stderr", std::move(stderr_log))};
    auto end = [&](std::size_t i) {
        streams[i].finish();
        fds[i].reset();
    };
    std::array<char, kRelayReadBuffer> buffer{};
    while (fds[0].valid() || fds[1].valid()) {
        std::array<pollfd, 2> polled{};
        for (std::size_t i = 0; i < 2; ++i) {
            polled[i].fd = fds[i].valid() ? fds[i].get() : -1;
            polled[i].events = POLLIN;
        }
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0) continue;
            const ssize_t n = ::read(polled[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                streams[i].feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                end(i);
            }
        }
    }
    for (std::size_t i = 0; i < 2; ++i) {
        if (fds[i].valid()) end(i);
    }
}

}  // namespace kelvane::reconciler
