#include "http/site_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, n);
    // Without /proc, resolve the name instead (the tree may change between the two calls).
    char* resolved = ::realpath(opened_path.c_str(), nullptr);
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
    return SiteRoot(std::move(real));
}

bool SiteRoot::inside(const std::string& real) const {
    const std::string& root = real_root_.native();
    if (real == root) return true;
    if (root == "/") return !real.empty() && real.front() == '/';
    return real.size() > root.size() && real.starts_with(root) && real[root.size()] == '/';
}

std::expected<SiteRoot::Entry, SiteRoot::Miss> SiteRoot::open_entry(
    std::string_view relative) const {
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    std::string path = real_root_.native();
    if (!relative.empty()) {
        if (path.back() != '/') path += '/';
        path.append(relative);
    }
    // O_NONBLOCK so that opening a FIFO does not wait for a writer.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG ||
            err == ENXIO) {
            return std::unexpected(Miss::NotFound);
        }
        return std::unexpected(Miss::Failed);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Miss::Failed);
    Kind kind;
    if (S_ISREG(st.st_mode)) kind = Kind::File;
    else if (S_ISDIR(st.st_mode)) kind = Kind::Directory;
    else return std::unexpected(Miss::NotFound);
    if (!inside(real_path_of(fd.get(), path))) return std::unexpected(Miss::Outside);
    if (kind == Kind::File) {
        int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return Entry{std::move(fd), kind, static_cast<std::uint64_t>(st.st_size)};
}

Result<std::string> SiteRoot::read_all(int fd, std::uint64_t size_hint) {
    std::string out;
    out.resize(static_cast<std::size_t>(size_hint) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(KelvaneError::io_errno(errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return out;
}

}  // namespace kelvane::http
