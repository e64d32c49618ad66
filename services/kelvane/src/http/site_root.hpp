// SiteRoot: the files of one site tree, opened only when their real path lies inside the tree.
//
//   KV_TRY(auto root, SiteRoot::open("/data/cache/site"));
//   auto entry = root.open_entry("assets/app.js");        // blocking: call on the blocking pool
//   if (entry) { ... entry->fd, entry->size ... }
//
// The check is made on the descriptor actually opened (its /proc/self/fd link), after every
// symbolic link was followed, so a link inside the tree that points outside it, or a tree changed
// while a request runs, can never serve a foreign file. Only regular files and directories are
// opened (a FIFO or device in a site tree is treated as missing; opening never blocks on one).
// The root's own real path is taken once, when the SiteRoot is made.
//
// Immutable after `open`; `open_entry` and `read_all` may run on any thread at the same time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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

    // Opens `relative` (a path below the root; a leading "/" is ignored). Blocking.
    std::expected<Entry, Miss> open_entry(std::string_view relative) const;

    // Reads a regular file from its current offset to its end. Blocking.
    static Result<std::string> read_all(int fd, std::uint64_t size_hint);

private:
    explicit SiteRoot(std::filesystem::path real_root) : real_root_(std::move(real_root)) {}
    bool inside(const std::string& real) const;
    std::filesystem::path real_root_;
};

}  // namespace kelvane::http
