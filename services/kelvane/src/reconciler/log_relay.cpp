#include "reconciler/log_relay.hpp"

#include <poll.h>

#include <array>
#include <cerrno>
#include <string>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kelvane::reconciler {

namespace {

// The relay does the work of the controller's output pumps and reports under its target.
constexpr std::string_view kTarget = "kelvane::reconciler::controller";

struct Stream {
    const char* name;  // "stdout" or "stderr"
    base::UniqueFd fd;
    RotatingLogWriter log;
    std::string pending;  // bytes after the last line feed
    bool failed = false;  // a write failed: drain without storing

    // `raw` without its line feed; `ended` when it had one (only then is a "\r" before it part
    // of the line end).
    void store_line(std::string_view raw, bool ended = true) {
        if (failed) return;
        if (ended && raw.ends_with('\r')) raw.remove_suffix(1);
        std::string line = base::to_utf8_lossy(raw);
        line += '\n';
        if (int err = log.write(line)) {
            failed = true;
            base::log::emit(base::log::Level::Warn, kTarget,
                            "Failed to write to " + std::string(name) + " log: " + base::errno_text(err));
        }
    }

    void feed(std::string_view chunk) {
        std::size_t start = 0;
        while (true) {
            const auto nl = chunk.find('\n', start);
            if (nl == std::string_view::npos) break;
            if (pending.empty()) {
                store_line(chunk.substr(start, nl - start));
            } else {
                pending.append(chunk.substr(start, nl - start));
                store_line(pending);
                pending.clear();
            }
            start = nl + 1;
        }
        if (!failed) {
            pending.append(chunk.substr(start));
        }
    }

    void finish() {
        if (!pending.empty()) store_line(pending, /*ended=*/false);
        pending.clear();
        fd.reset();
    }
};

}  // namespace

void run_log_relay(base::UniqueFd stdout_fd, base::UniqueFd stderr_fd, RotatingLogWriter stdout_log,
                   RotatingLogWriter stderr_log) {
    std::array<Stream, 2> streams{Stream{"stdout", std::move(stdout_fd), std::move(stdout_log), {}},
                                  Stream{"stderr", std::move(stderr_fd), std::move(stderr_log), {}}};
    std::array<char, kRelayReadBuffer> buffer{};
    while (streams[0].fd.valid() || streams[1].fd.valid()) {
        std::array<pollfd, 2> fds{};
        for (std::size_t i = 0; i < 2; ++i) {
            fds[i].fd = streams[i].fd.valid() ? streams[i].fd.get() : -1;
            fds[i].events = POLLIN;
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                streams[i].feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                streams[i].finish();
            }
        }
    }
    for (auto& s : streams) s.finish();
}

}  // namespace kelvane::reconciler
