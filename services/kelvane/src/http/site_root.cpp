/*
 * Opens entries of a site tree by one of two routes, and tells whether file bytes can be had
 * without the disk. The root is resolved once; its path and descriptor then serve every lookup. A
 * lookup walks from that descriptor first and falls back to opening by path only on certain
 * errors, and then the real path of what was opened must pass the containment test. The page cache
 * helpers are static: they use only the descriptor and range they are given.
 */
#include "http/site_root.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kelvane::http {

namespace {

// The real path of what `fd` refers to, or empty on failure.
std::string real_path_of(int fd, const std::string& opened_path) {
    char buf[PATH_MAX];
    auto link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink adds no terminator and cuts a long link silently, so a result that fills the buffer
    // may be truncated and is not used.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, n);
    // Without /proc, resolve the name instead (the tree may change between the two calls).
    char* resolved = ::realpath(opened_path.c_str(), nullptr);
    // An empty result passes no branch of inside(), so a path that cannot be resolved is refused
    // as Outside.
    if (!resolved) return {};
    std::string out(resolved);
    std::free(resolved);
    return out;
}

}  // namespace

Result<SiteRoot> SiteRoot::open(const std::filesystem::path& root) {
    char* resolved = ::realpath(root.c_str(), nullptr);
    if (!resolved) return std::unexpected(KelvaneError::io_errno(errno));
    std::filesystem::path real(resolved);
    std::free(resolved);
    // A failed open here is not an error: the descriptor is then invalid, and open_entry goes
    // straight to the path route.
    base::UniqueFd dir(::open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return SiteRoot(std::move(real), std::make_shared<const base::UniqueFd>(std::move(dir)));
}

bool SiteRoot::inside(const std::string& real) const {
    const std::string& root = real_root_.native();
    if (real == root) return true;
    if (root == "/") return !real.empty() && real.front() == '/';
    // The separator test keeps siblings out: with root "/srv/site", "/srv/site/a" passes, but
    // "/srv/site2/a" has '2' at that position and fails.
    return real.size() > root.size() && real.starts_with(root) && real[root.size()] == '/';
}

namespace {

// O_NONBLOCK so that opening a FIFO does not wait for a writer (reads of regular files ignore it).
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

SiteRoot::Miss miss_for(int err) {
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG || err == ENXIO) {
        return SiteRoot::Miss::NotFound;
    }
    return SiteRoot::Miss::Failed;
}

}  // namespace

std::expected<SiteRoot::Entry, SiteRoot::Miss> SiteRoot::open_entry(
    std::string_view relative) const {
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    const std::string rel(relative.empty() ? std::string_view(".") : relative);
    base::UniqueFd fd;
    if (root_fd_ && root_fd_->valid()) {
        // The kernel keeps the walk below the root: a success needs no further check. A walk
        // that leaves it (or an absolute symlink, even one pointing back inside) fails with
        // EXDEV and takes the general path below.
        open_how how{};
        how.flags = kOpenFlags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long r = ::syscall(SYS_openat2, root_fd_->get(), rel.c_str(), &how, sizeof how);
        if (r >= 0) {
            fd.reset(static_cast<int>(r));
        } else if (errno != EXDEV && errno != ENOSYS && errno != EPERM && errno != EAGAIN) {
            // Errors outside the list above are final. ENOSYS (no openat2 in the kernel), EPERM
            // and EAGAIN say nothing about the entry itself, so they go on to the path route.
            return std::unexpected(miss_for(errno));
        }
    }
    const bool checked = fd.valid();
    std::string path = real_root_.native();
    if (!checked) {
        if (!relative.empty()) {
            if (path.back() != '/') path += '/';
            path.append(relative);
        }
        fd.reset(::open(path.c_str(), kOpenFlags));
        if (!fd) return std::unexpected(miss_for(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Miss::Failed);
    Kind kind;
    if (S_ISREG(st.st_mode))
        kind = Kind::File;
    else if (S_ISDIR(st.st_mode))
        kind = Kind::Directory;
    else
        return std::unexpected(Miss::NotFound);
    // Runs after the kind test, so a FIFO outside the root is NotFound, not Outside. On refusal
    // `fd` closes the descriptor.
    if (!checked && !inside(real_path_of(fd.get(), path))) return std::unexpected(Miss::Outside);
    return Entry{std::move(fd), kind, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace kelvane::http

namespace kelvane::http {

Result<std::optional<std::string>> SiteRoot::read_cached(int fd, std::uint64_t offset,
                                                         std::size_t length) {
    std::string out(length, '\0');
    std::size_t used = 0;
    // A short read continues at `offset + used`. If a later part is not cached, what was read is
    // dropped: with 4096 of 8192 bytes copied and then EAGAIN, the caller gets nothing and must
    // start again at `offset`.
    while (used < length) {
        iovec io{out.data() + used, length - used};
        ssize_t n = ::preadv2(fd, &io, 1, static_cast<off_t>(offset + used), RWF_NOWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EOPNOTSUPP || errno == EINVAL) {
                return std::optional<std::string>();
            }
            return std::unexpected(KelvaneError::io_errno(errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return std::optional<std::string>(std::move(out));
}

}  // namespace kelvane::http

namespace kelvane::http {

namespace {

// cachestat(2), Linux 6.5; not yet in the system headers.
struct CachestatRange {
    std::uint64_t off;
    std::uint64_t len;
};
struct Cachestat {
    std::uint64_t nr_cache;
    std::uint64_t nr_dirty;
    std::uint64_t nr_writeback;
    std::uint64_t nr_evicted;
    std::uint64_t nr_recently_evicted;
};
constexpr long kSysCachestat = 451;

}  // namespace

bool SiteRoot::is_cached(int fd, std::uint64_t offset, std::uint64_t length) {
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Answered first because `offset + length - 1` below would wrap for an empty range at offset
    // 0.
    if (length == 0) return true;
    CachestatRange range{offset, length};
    Cachestat stat{};
    if (::syscall(kSysCachestat, fd, &range, &stat, 0) != 0) return false;
    std::uint64_t first = offset / page;
    std::uint64_t last = (offset + length - 1) / page;
    // Counts pages touched, not bytes: with 4096-byte pages, offset 4000 and length 200 span pages
    // 0 and 1, so two must be cached.
    return stat.nr_cache >= last - first + 1;
}

}  // namespace kelvane::http
