#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

#include "base/text.hpp"

namespace kelvane::base {
namespace {

namespace fs = std::filesystem;

KelvaneError fs_error(const fs::path& path, std::string_view what, int err) {
    return KelvaneError::file_system(path, fmt::format("{}: {}", what, errno_text(err)));
}

// mkdir that accepts an existing directory; the error is an errno value (0 on success).
int make_one_dir(const fs::path& dir, mode_t mode) {
    if (::mkdir(dir.c_str(), mode) == 0) return 0;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST) {
        if (::stat(dir.c_str(), &st) != 0) return errno;
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    return err;
}

// A name for a temporary file beside `path`, unique within the process and unlikely across
// processes: ".{name}.tmp.{pid}.{counter}.{random}", the name cut to stay within NAME_MAX.
fs::path temp_path_for(const fs::path& path) {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const std::string name = path.filename().native().substr(0, 160);
    return path.parent_path() / fmt::format(".{}.tmp.{}.{}.{:08x}", name, ::getpid(),
                                            counter.fetch_add(1),
                                            static_cast<std::uint32_t>(rng()));
}

// Writes all of `bytes`, continuing after short writes; 0 or an errno value.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::expected<UniqueFd, int> open_fd(const fs::path& path, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

std::expected<std::string, int> read_all(int fd, std::uint64_t size_hint) {
    constexpr std::uint64_t kFirstBuffer = 16 * 1024;
    // A hint is taken only up to this: a sparse or changing file must not make one huge buffer.
    constexpr std::uint64_t kLargestHint = 64 * 1024 * 1024;
    std::string out;
    out.resize(size_hint > 0 ? static_cast<std::size_t>(std::min(size_hint, kLargestHint)) + 1
                             : static_cast<std::size_t>(kFirstBuffer));
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return out;
}

Result<void> make_dirs(const fs::path& path, mode_t mode, std::string_view what) {
    if (path.empty()) return std::unexpected(fs_error(path, what, ENOENT));
    // Fast path: the directory exists (or only the last component is missing).
    int err = make_one_dir(path, mode);
    if (err == 0) return {};
    if (err != ENOENT) return std::unexpected(fs_error(path, what, err));
    fs::path current;
    for (const fs::path& part : path) {
        current /= part;
        if (part.empty() || part == current.root_path()) continue;
        err = make_one_dir(current, mode);
        if (err != 0) return std::unexpected(fs_error(path, what, err));
    }
    return {};
}

Result<void> atomic_write(const fs::path& path, std::string_view bytes, mode_t mode) {
    const fs::path temp = temp_path_for(path);
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // One open of the directory serves the temporary file's creation, the rename and the
    // directory's sync, so the path is walked once.
    auto dir_fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
    if (!dir_fd)
        return std::unexpected(fs_error(temp, "Failed to create temp file", dir_fd.error()));
    const int dirfd = dir_fd->get();
    const std::string temp_name = temp.filename().native();
    const std::string final_name = path.filename().native();
    int created = -1;
    do {
        created = ::openat(dirfd, temp_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (created < 0 && errno == EINTR);
    if (created < 0) return std::unexpected(fs_error(temp, "Failed to create temp file", errno));
    UniqueFd fd(created);
    const auto fail = [&](std::string_view what, int err) {
        fd.reset();
        ::unlinkat(dirfd, temp_name.c_str(), 0);
        return std::unexpected(fs_error(temp, what, err));
    };
    // The mode given to open(2) is reduced by the umask; the file must have exactly `mode`.
    if (::fchmod(fd.get(), mode) != 0) return fail("Failed to create temp file", errno);
    if (const int err = write_all(fd.get(), bytes); err != 0) {
        return fail("Failed to write to temp file", err);
    }
    // The data and what is needed to read it back (the size) are durable before the rename;
    // timestamps are not worth a second flush.
    if (::fdatasync(fd.get()) != 0) return fail("Failed to sync temp file", errno);
    if (::close(fd.release()) != 0 && errno != EINTR) {
        return fail("Failed to write to temp file", errno);
    }
    if (::renameat(dirfd, temp_name.c_str(), dirfd, final_name.c_str()) != 0) {
        return fail(fmt::format("Failed to rename to {}", display_path(path)), errno);
    }
    if (::fsync(dirfd) != 0)
        return std::unexpected(fs_error(dir, "Failed to sync directory", errno));
    return {};
}

Result<std::string> read_file(const fs::path& path, std::string_view what) {
    auto opened = open_fd(path, O_RDONLY);
    if (!opened) return std::unexpected(fs_error(path, what, opened.error()));
    auto bytes = read_all(opened->get());
    if (!bytes) return std::unexpected(fs_error(path, what, bytes.error()));
    return std::move(*bytes);
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes,
                                      std::string_view what) {
    const auto refuse = [&](std::string_view e) {
        return std::unexpected(KelvaneError::file_system(path, fmt::format("{}: {}", what, e)));
    };
    // open(2) would stop at the NUL and open the prefix.
    if (path.native().find('\0') != std::string::npos) return refuse("Path contains a NUL byte");
    auto opened = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) return std::unexpected(fs_error(path, what, opened.error()));
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return std::unexpected(fs_error(path, what, errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(fs_error(path, what, EISDIR));
    if (!S_ISREG(st.st_mode)) return refuse("Not a regular file");
    const std::string too_large = fmt::format("File is larger than {} bytes", max_bytes);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return refuse(too_large);
    // One byte past the bound tells a file that grew beyond it from one that just fits.
    const std::size_t cap = max_bytes + 1;
    std::string out(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, cap), '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (out.size() == cap) break;
            out.resize(std::min(cap, out.size() * 2));
        }
        const ssize_t n = ::read(opened->get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fs_error(path, what, errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > max_bytes) return refuse(too_large);
    out.resize(used);
    return out;
}

std::string display_path(const fs::path& path) { return to_utf8_lossy(path.native()); }

std::optional<std::string> check_service_name(std::string_view name) {
    const auto refuse = [&](std::string_view reason) {
        std::string shown;
        for (char c : to_utf8_lossy(name)) {
            if (c == '\0') {
                shown += "\\0";
            } else {
                shown += c;
            }
        }
        return fmt::format("Invalid service name '{}': {}", shown, reason);
    };
    if (name.empty()) return refuse("the name is empty");
    if (name == "." || name == "..") return refuse("'.' and '..' are not allowed");
    if (name.find('/') != std::string_view::npos) return refuse("the name contains '/'");
    if (name.find('\0') != std::string_view::npos) return refuse("the name contains a NUL byte");
    return std::nullopt;
}

}  // namespace kelvane::base
