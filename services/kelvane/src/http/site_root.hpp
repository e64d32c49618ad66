// SiteRoot: the files of one site tree, opened only when their real path lies inside the tree.
//
//   KV_TRY(auto root, SiteRoot::open("/data/cache/site"));
//   auto entry = root.open_entry("assets/app.js");        // metadata only: open, fstat
//   if (entry) { ... entry->fd, entry->size ... }
//
// The kernel resolves the name beneath the root's descriptor (openat2 RESOLVE_BENEATH); a name
// it will not resolve so (an absolute symlink, a walk that leaves the tree) is opened plainly and
// checked on the descriptor actually opened (its /proc/self/fd link), after every symbolic link
// was followed. Either way a link inside the tree that points outside it, or a tree changed
// while a request runs, can never serve a foreign file. Only regular files and directories are
// opened (a FIFO or device in a site tree is treated as missing; opening never blocks on one).
// The root's own real path is taken once, when the SiteRoot is made.
//
// Reading: `read_cached` serves the common case (a file in the page cache) on the calling thread
// without a wait; whatever would wait for the disk goes through base::read_all or pread on the
// blocking pool.
//
// Immutable after `open`; `open_entry` may run on any thread at the same time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "error/error.hpp"

namespace kelvane::http {

class SiteRoot {
public:
    // Fails when the root cannot be resolved (missing, or a dangling link).
    static Result<SiteRoot> open(const std::filesystem::path& root);

    const std::filesystem::path& real_root() const { return real_root_; }

    enum class Kind { File, Directory };
    struct Entry {
        base::UniqueFd fd;
        Kind kind;
        std::uint64_t size;
    };
    enum class Miss {
        NotFound,  // no such entry, or not a file or directory
        Outside,   // its real path lies outside the real root
        Failed,    // any other failure (permissions, I/O)
    };

    // Opens `relative` (a path below the root; a leading "/" is ignored). A short metadata
    // call (open, fstat, readlink), made on the calling thread.
    std::expected<Entry, Miss> open_entry(std::string_view relative) const;

    // Reads up to `length` bytes at `offset` (fewer only at the end of the file) without ever
    // waiting for the disk: nothing when a part is not in the page cache (or the file system
    // cannot tell), so the caller reads on the blocking pool instead. Never blocks.
    static Result<std::optional<std::string>> read_cached(int fd, std::uint64_t offset,
                                                          std::size_t length);

    // True when every page of the range is in the page cache, so that sending it (sendfile)
    // cannot wait for the disk; false when not, or when the kernel cannot tell (before 6.5).
    static bool is_cached(int fd, std::uint64_t offset, std::uint64_t length);

private:
    SiteRoot(std::filesystem::path real_root, std::shared_ptr<const base::UniqueFd> root_fd)
        : real_root_(std::move(real_root)), root_fd_(std::move(root_fd)) {}
    bool inside(const std::string& real) const;
    std::filesystem::path real_root_;
    std::shared_ptr<const base::UniqueFd> root_fd_;  // O_PATH descriptor of the real root
};

}  // namespace kelvane::http
