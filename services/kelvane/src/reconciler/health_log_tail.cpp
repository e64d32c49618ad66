/*
 * Reads a file in 64 KiB chunks and keeps its newest lines in a bounded queue. read_last_lines
 * passes each chunk to Tail::add, which carries an unfinished line in partial_ from one chunk to
 * the next and hands finished ones to push. finish has to come last: it moves the stored lines
 * out. UTF-8 is checked only there, on whole lines, so a character split between two chunks is
 * already joined again.
 */
#include "reconciler/health_log_tail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <string_view>

#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace kelvane::reconciler {
namespace {

class Tail {
public:
    explicit Tail(std::size_t max_lines) : max_(max_lines) {}

    void add(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto lf = bytes.find('\n');
            if (lf == std::string_view::npos) {
                partial_.append(bytes);
                return;
            }
            partial_.append(bytes.substr(0, lf));
            // Tested on the joined line, not on the chunk: "ab\r" followed by "\ncd" still gives
            // "ab" and leaves "cd" in partial_.
            if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
            push();
            bytes.remove_prefix(lf + 1);
        }
    }

    std::vector<std::string> finish() {
        if (!partial_.empty()) push();
        std::vector<std::string> out;
        out.reserve(lines_.size());
        for (auto& line : lines_) {
            out.push_back(base::is_valid_utf8(line) ? std::move(line) : base::to_utf8_lossy(line));
        }
        return out;
    }

private:
    void push() {
        // Without this case a limit of 0 would equal the empty queue's size below, and front()
        // would be called on an empty deque.
        if (max_ == 0) {
            partial_.clear();
            return;
        }
        if (lines_.size() == max_) {
            // Reuse the oldest line's buffer for the new one.
            std::string oldest = std::move(lines_.front());
            lines_.pop_front();
            oldest.swap(partial_);
            lines_.push_back(std::move(oldest));
        } else {
            lines_.push_back(std::move(partial_));
        }
        // After the swap this drops the evicted text; after the move it brings partial_ from an
        // unspecified state back to empty.
        partial_.clear();
    }

    std::size_t max_;
    std::deque<std::string> lines_;
    std::string partial_;
};

}  // namespace

Result<std::vector<std::string>> read_last_lines(const std::filesystem::path& path,
                                                 std::size_t max_lines) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Unexpected(KelvaneError::io_errno(errno));
    Tail tail(max_lines);
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Unexpected(KelvaneError::io_errno(errno));
        }
        if (n == 0) break;
        tail.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return tail.finish();
}

}  // namespace kelvane::reconciler
