// RotatingLogWriter: the size-rotated log file of one output stream of a binary service.
//
// `stdout.log` is the current file; rotated files are `stdout.log.1` (newest) .. `stdout.log.5`
// (oldest kept). A write that would take the current file past the limit fills it to exactly the
// limit, rotates (shift 1.. up to the first free number, rename current to 1, prune everything
// after the fifth known number), and goes on in a new empty current file. Names that are not the
// current name, a dot and a number (stdout.log.old) are never touched.
//
//   auto w = RotatingLogWriter::create(dir / "stdout.log");
//   if (int err = w.write("line\n")) ...   // err is the errno of a failed write
//
// When the current file cannot be opened the writer holds no file: writes succeed and still count
// toward the limit until a later rotation opens one. Files are created 0600 and a missing
// directory 0700 (they may hold service secrets). Not thread-safe: one writer belongs to one
// stream. Writes are unbuffered write(2)s, so every complete write is in the file on return.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace kelvane::reconciler {

class RotatingLogWriter {
public:
    static constexpr std::uint64_t kMaxLogSize = 10'485'760;
    static constexpr std::size_t kMaxLogFiles = 5;

    // Creates the parent directory if missing, opens the current file for appending (earlier
    // content counts toward the limit) and scans the directory for rotated siblings.
    static RotatingLogWriter create(std::filesystem::path current,
                                    std::size_t max_files = kMaxLogFiles,
                                    std::uint64_t limit = kMaxLogSize);

    // Appends `bytes`, rotating as often as needed. Returns 0 or the errno of a failed write.
    int write(std::string_view bytes);

    const std::filesystem::path& path() const { return current_; }
    std::uint64_t size() const { return count_; }
    bool has_file() const { return fd_.valid(); }

private:
    RotatingLogWriter(std::filesystem::path current, std::size_t max_files, std::uint64_t limit);
    void open_current();
    void scan();
    void rotate();
    std::filesystem::path numbered(std::uint64_t n, const std::string& suffix) const;
    int append(std::string_view bytes);

    std::filesystem::path current_;
    std::size_t max_files_;
    std::uint64_t limit_;
    std::uint64_t count_ = 0;
    base::UniqueFd fd_;
    // Known rotated numbers and the suffix their file carries ("" or ".gz").
    std::map<std::uint64_t, std::string> rotated_;
};

}  // namespace kelvane::reconciler
