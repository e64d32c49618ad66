/*
 * Appends bytes to a file and, when its size limit is reached, moves it into a numbered series.
 * create prepares the two pieces of state the rest relies on: count_, the bytes counted against
 * the limit, and rotated_, the known numbers. write calls rotate whenever bytes are left over
 * after filling the file. rotate works from rotated_ and keeps it in step instead of scanning
 * again, so numbered files added by others after create are unknown to it.
 */
#include "reconciler/log_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace kelvane::reconciler {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kLogFileMode = 0600;
constexpr mode_t kLogDirMode = 0700;

void ensure_dir(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return;
    fs::create_directories(dir, ec);
    // Sets the mode of the last directory only; parents created on the way keep the default mode,
    // and a directory that already existed is left as it is.
    if (!ec) ::chmod(dir.c_str(), kLogDirMode);
}

}  // namespace

RotatingLogWriter::RotatingLogWriter(fs::path current, std::size_t max_files, std::uint64_t limit)
    : current_(std::move(current)), max_files_(max_files), limit_(limit) {}

RotatingLogWriter RotatingLogWriter::create(fs::path current, std::size_t max_files,
                                            std::uint64_t limit) {
    RotatingLogWriter w(std::move(current), max_files, limit);
    ensure_dir(w.current_.parent_path());
    w.open_current();
    if (w.fd_.valid()) {
        struct stat st {};
        if (::fstat(w.fd_.get(), &st) == 0) w.count_ = static_cast<std::uint64_t>(st.st_size);
    }
    w.scan();
    return w;
}

void RotatingLogWriter::open_current() {
    int fd;
    do {
        // O_APPEND puts each write at the file's current end. O_NOFOLLOW makes the open fail when
        // the log's name is a symbolic link.
        fd = ::open(current_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                    kLogFileMode);
    } while (fd < 0 && errno == EINTR);
    fd_.reset(fd);
}

void RotatingLogWriter::scan() {
    rotated_.clear();
    const std::string prefix = current_.filename().string() + ".";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(current_.parent_path(), ec)) {
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec)) continue;
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        std::string suffix;
        if (rest.ends_with(".gz")) {
            rest.remove_suffix(3);
            suffix = ".gz";
        }
        if (rest.empty()) continue;
        std::uint64_t n = 0;
        auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
        // The rest must be a number to its last character: "stdout.log.3.gz" gives 3 with ".gz",
        // while "stdout.log.3.bak" is skipped.
        if (err != std::errc() || end != rest.data() + rest.size()) continue;
        // emplace keeps the first entry met when a number exists both with and without ".gz".
        rotated_.emplace(n, suffix);
    }
}

fs::path RotatingLogWriter::numbered(std::uint64_t n, const std::string& suffix) const {
    fs::path p = current_;
    p += "." + std::to_string(n) + suffix;
    return p;
}

void RotatingLogWriter::rotate() {
    // A vanished directory or current file is re-created, so the rename below has a source.
    ensure_dir(current_.parent_path());
    std::error_code ec;
    if (!fs::exists(current_, ec)) open_current();
    // Closed before the renames, since the descriptor would follow the file to its new name.
    fd_.reset();

    // Shift 1..k-1 up by one, where k is the first free number; numbers above the gap stay.
    std::uint64_t free = 1;
    while (rotated_.contains(free)) ++free;
    // Goes from the top down so that no rename lands on a file still to be moved. With 1, 2 and 4
    // known, the free number is 3: 2 becomes 3, 1 becomes 2, and 4 stays.
    for (std::uint64_t n = free; n > 1; --n) {
        const std::string suffix = rotated_[n - 1];
        fs::rename(numbered(n - 1, suffix), numbered(n, suffix), ec);
        rotated_.erase(n - 1);
        rotated_[n] = suffix;
    }
    fs::rename(current_, numbered(1, ""), ec);
    rotated_[1] = "";

    // Keep the first max_files_ known numbers, delete the rest.
    std::size_t kept = 0;
    // The map is in ascending order, so the lowest numbers, the newest files, are kept. Entries
    // are counted, not compared by number: with a maximum of 5, the set 1, 2, 3, 4, 9 stays whole.
    for (auto it = rotated_.begin(); it != rotated_.end();) {
        if (kept < max_files_) {
            ++kept;
            ++it;
            continue;
        }
        fs::remove(numbered(it->first, it->second), ec);
        it = rotated_.erase(it);
    }

    open_current();
    count_ = 0;
}

int RotatingLogWriter::append(std::string_view bytes) {
    if (!fd_.valid()) return 0;  // no file: the bytes are counted but not stored
    while (!bytes.empty()) {
        // write(2) may take only part of the bytes; the loop goes on with the rest.
        const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int RotatingLogWriter::write(std::string_view bytes) {
    while (true) {
        // Filling the file exactly does not rotate yet; the next byte does. With a limit of 10 and
        // 8 counted, 5 bytes are split: 2 fill the file, then 3 open the new one. The limit must
        // be above zero, or no pass would make room.
        if (count_ + bytes.size() <= limit_) {
            if (int e = append(bytes)) return e;
            count_ += bytes.size();
            return 0;
        }
        // A file found at create may already exceed the limit; the test gives it a room of 0 where
        // the unsigned subtraction would wrap.
        const auto room = static_cast<std::size_t>(limit_ > count_ ? limit_ - count_ : 0);
        // These bytes are not added to count_, because rotate sets it to 0.
        if (int e = append(bytes.substr(0, room))) return e;
        bytes.remove_prefix(room);
        rotate();
    }
}

}  // namespace kelvane::reconciler
