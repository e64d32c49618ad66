/*
 * Unpacks a tar stream into a destination directory. unpack_tar turns allocation failures into
 * error results; below it, unpack creates and opens the destination, and Unpacker takes entries
 * from a TarReader until the archive ends or one fails. For each entry the path is measured, its
 * parent is reached one part at a time through directory descriptors, and the last part is created
 * relative to that parent. enter and follow call each other to resolve symbolic links in user
 * space, sharing a link budget and a depth below the destination, which is how a walk knows when
 * it would leave it.
 */
#include "utils/tar_unpacker.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "utils/tar_reader.hpp"

namespace kelvane::utils {
namespace {

constexpr std::size_t kMaxPath = PATH_MAX - 1;  // bytes of a path, its terminating NUL aside
constexpr std::size_t kMaxName = NAME_MAX;
constexpr int kMaxLinksPerLookup = 40;  // the kernel's own bound on links in one path lookup
// O_NOFOLLOW makes the open fail on a symbolic link, so the kernel never follows one here; enter
// then sees the link and resolves it through follow.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::unexpected<ReadError> fail(std::string text) { return std::unexpected(std::move(text)); }

// realpath allocates the buffer when given null, so it is freed here. A success is absolute and
// has no trailing slash except for "/" itself, the form that join and inside_root work with.
std::optional<std::string> canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// Calls `fn` with every non-empty part of `path` between slashes while it returns true.
template <typename F>
void for_each_part(std::string_view path, F&& fn) {
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        // Without a slash the part is the whole rest and the loop ends. Doubled and trailing
        // slashes give empty parts, which are dropped: "a//b/" yields "a" and "b".
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (!part.empty() && !fn(part)) return;
    }
}

// What an entry's path maps to, measured before anything is built from it.
struct Shape {
    bool skipped = false;     // a ".." part, or no ordinary part at all
    std::size_t length = 0;   // of the ordinary parts joined with "/"
    std::size_t longest = 0;  // part
    std::size_t parts = 0;
};

// For "./a//bc/" the parts are "a" and "bc", so length is 1 + 1 + 2 = 4, longest is 2 and parts is
// 2. At a ".." the scan stops, so the other numbers are then partial and only `skipped` counts.
Shape shape_of(std::string_view path) {
    Shape s;
    for_each_part(path, [&](std::string_view part) {
        if (part == ".") return true;
        if (part == "..") {
            s.skipped = true;
            return false;
        }
        s.length += (s.parts++ == 0 ? 0 : 1) + part.size();
        s.longest = std::max(s.longest, part.size());
        return true;
    });
    // Paths such as "", "/" and "." name the destination itself and leave nothing to create.
    s.skipped = s.skipped || s.parts == 0;
    return s;
}

// The ordinary parts of `path` joined with "/", cut after `limit` bytes.
std::string relative_text(std::string_view path, std::size_t limit = std::string::npos) {
    std::string out;
    for_each_part(path, [&](std::string_view part) {
        if (part == ".") return true;
        if (!out.empty()) out.push_back('/');
        out.append(part);
        // Ends the walk once the limit is reached. The part just added may overshoot it, hence the
        // resize below.
        return out.size() < limit;
    });
    if (out.size() > limit) out.resize(limit);
    return out;
}

// The views point into `path`, whose text must outlive them. ".." is kept, because link targets
// may climb and enter decides how far.
std::vector<std::string_view> parts_of(std::string_view path) {
    std::vector<std::string_view> parts;
    for_each_part(path, [&](std::string_view part) {
        if (part != ".") parts.push_back(part);
        return true;
    });
    return parts;
}

// With `positioned`, bytes go to `offset` and the file position is unused; otherwise `offset` has
// no effect and writes follow one another.
ReadResult<void> write_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset,
                           bool positioned) {
    while (!bytes.empty()) {
        const ssize_t n = positioned
                              ? ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset))
                              : ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // A write may take fewer bytes than asked: if 4 of 10 are written, the loop goes on with
        // the other 6 at offset + 4.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

struct Times {
    timespec ts[2];
    explicit Times(std::int64_t mtime) {
        // An mtime of 0 is stored as 1. The same second serves as access time, ts[0], and
        // modification time, ts[1].
        const time_t t = mtime == 0 ? 1 : static_cast<time_t>(mtime);
        ts[0] = {t, 0};
        ts[1] = {t, 0};
    }
};

// A directory inside the destination: its descriptor and how many levels below it lies.
struct Dir {
    base::UniqueFd fd;
    // 0 is the destination itself. Entering a directory adds one and ".." takes one away, so this
    // must stay exact for enter to stop at the top.
    std::size_t depth = 0;
};

// Why a walk stopped short.
enum class Miss {
    Outside,      // a link that leaves the destination, dangles or loops; a ".." above it
    Missing,      // a part that does not exist (the walk creates nothing)
    NotDir,       // a part inside the destination that is not a directory
    Unreachable,  // a directory that could not be created or opened
};

template <typename T>
using Walk = std::expected<T, Miss>;

// File access starts from root_; dest_ serves for messages, length limits and matching absolute
// link targets. The reader is borrowed and must outlive this object.
class Unpacker {
public:
    Unpacker(TarReader& reader, std::string destination, base::UniqueFd root)
        : reader_(reader), dest_(std::move(destination)), root_(std::move(root)) {}

    // Stops at the first failure and leaves what was already unpacked in place. Data that an entry
    // did not consume is skipped by the reader's next().
    ReadResult<void> run() {
        while (true) {
            auto next = reader_.next();
            if (!next) return fail("failed to iterate over archive");
            if (!*next) return {};
            auto ok = unpack_entry(**next);
            if (!ok) return ok;
        }
    }

private:
    std::string outside() const {
        return fmt::format("trying to unpack outside of destination path: {}", dest_);
    }

    std::string join(std::string_view relative) const {
        // A destination of "/" contributes no text, so "a" becomes "/a" and not "//a".
        return fmt::format("{}/{}", dest_ == "/" ? "" : dest_, relative);
    }

    std::string cannot_unpack(const TarEntry& e) const {
        return fmt::format("failed to unpack `{}`", join(relative_text(e.path)));
    }

    // The destination joined with the first `count` parts.
    std::string prefix(const std::vector<std::string_view>& parts, std::size_t count) const {
        std::string relative;
        for (std::size_t i = 0; i < count; ++i) {
            if (i) relative.push_back('/');
            relative.append(parts[i]);
        }
        return join(relative);
    }

    // A target that no path-based consumer could open is refused before any work for it.
    std::optional<std::string> too_long(std::string_view path, const Shape& shape) const {
        // Destination, one slash, then the joined parts: "/srv/x" with "a/bc" is 6 + 1 + 4 = 11
        // bytes.
        const std::size_t full = (dest_ == "/" ? 0 : dest_.size()) + 1 + shape.length;
        if (full > kMaxPath) {
            return fmt::format("failed to unpack `{}...`: path longer than {} bytes",
                               join(relative_text(path, kMaxName)), kMaxPath);
        }
        if (shape.longest > kMaxName) {
            return fmt::format("failed to unpack `{}`: path component longer than {} bytes",
                               join(relative_text(path)), kMaxName);
        }
        return std::nullopt;
    }

    ReadResult<void> unpack_entry(TarEntry& e) {
        const Shape shape = shape_of(e.path);
        // Skipping counts as success, so the archive goes on with its next entry.
        if (shape.skipped) return {};
        if (auto refused = too_long(e.path, shape)) return fail(std::move(*refused));
        // The system calls take C strings, which would end at the NUL and name something other
        // than the path given.
        if (e.path.find('\0') != std::string::npos) return fail(cannot_unpack(e));
        const std::vector<std::string_view> parts = parts_of(e.path);
        // One budget covers every link met on the way to this entry's parent, however many parts
        // the path has.
        int links = kMaxLinksPerLookup;
        auto parent = walk_to_parent(parts, links);
        if (!parent) return std::unexpected(std::move(parent).error());
        const std::string name(parts.back());
        if (!unpack(e, *parent, name)) return fail(cannot_unpack(e));
        return {};
    }

    // Walks (creating what is missing) to the directory that holds the last part.
    ReadResult<Dir> walk_to_parent(const std::vector<std::string_view>& parts, int& links) const {
        auto at = root();
        if (!at) return fail(fmt::format("failed to create `{}`", dest_));
        Dir dir = std::move(*at);
        // `parts` must not be empty or this would wrap; unpack_entry ensures it by skipping shapes
        // without parts. With a single part the loop does not run and the destination is the
        // parent.
        const std::size_t last = parts.size() - 1;
        for (std::size_t i = 0; i < last; ++i) {
            auto next = enter(dir, parts[i], /*create=*/true, links);
            if (next) {
                dir = std::move(*next);
                continue;
            }
            switch (next.error()) {
                case Miss::NotDir:
                    // What cannot hold the next directory, or the target itself.
                    if (i + 1 == last)
                        return fail(
                            fmt::format("failed to unpack `{}`", prefix(parts, parts.size())));
                    // For "a/b/c" where "a" is a file, i is 0 and the text names "a/b", the
                    // directory that could not be made. Where "b" is the file, i + 1 equals last
                    // and the text above names the whole target.
                    return fail(fmt::format("failed to create `{}`", prefix(parts, i + 2)));
                case Miss::Unreachable:
                    return fail(fmt::format("failed to create `{}`", prefix(parts, i + 1)));
                case Miss::Outside:
                case Miss::Missing:
                    return fail(outside());
            }
        }
        return dir;
    }

    Walk<Dir> root() const {
        // A duplicate, because the walk closes each Dir as it moves on while root_ is needed again
        // for the next entry.
        base::UniqueFd fd(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
        if (!fd) return std::unexpected(Miss::Unreachable);
        return Dir{std::move(fd), 0};
    }

    static Walk<Dir> same(const Dir& dir) {
        base::UniqueFd fd(::fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!fd) return std::unexpected(Miss::Unreachable);
        return Dir{std::move(fd), dir.depth};
    }

    // The directory `name` inside `from`, following a symbolic link only while it stays inside
    // the destination. With `create`, a missing directory is made (never at the end of a link).
    Walk<Dir> enter(const Dir& from, std::string_view name, bool create, int& links) const {
        if (name == ".") return same(from);
        if (name == "..") {
            if (from.depth == 0) {
                // At the file system's root ".." is the root itself, so there is nothing outside
                // to reach.
                if (dest_ == "/") return same(from);
                return std::unexpected(Miss::Outside);
            }
            base::UniqueFd up(::openat(from.fd.get(), "..", kDirFlags));
            if (!up) return std::unexpected(Miss::Unreachable);
            // The kernel followed no link on the way here, so depth is the real distance to the
            // destination and the parent is still inside it.
            return Dir{std::move(up), from.depth - 1};
        }
        const std::string part(name);
        base::UniqueFd fd(::openat(from.fd.get(), part.c_str(), kDirFlags));
        if (!fd && errno == ENOENT && create) {
            // EEXIST means the name appeared since the first open. Opening again with the same
            // flags still refuses anything but a real directory.
            if (::mkdirat(from.fd.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
                return std::unexpected(Miss::Unreachable);
            }
            fd.reset(::openat(from.fd.get(), part.c_str(), kDirFlags));
        }
        if (fd) return Dir{std::move(fd), from.depth + 1};
        if (errno == ENOENT) return std::unexpected(Miss::Missing);
        // The failed open does not tell a link from a plain file or a directory that denies
        // access, so the name itself is examined without following it.
        struct stat st {};
        if (::fstatat(from.fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(errno == ENOENT ? Miss::Missing : Miss::Unreachable);
        }
        if (S_ISLNK(st.st_mode)) return follow(from, part, links);
        if (!S_ISDIR(st.st_mode)) return std::unexpected(Miss::NotDir);
        return std::unexpected(Miss::Unreachable);
    }

    // Where the symbolic link `name` inside `from` leads, when that is inside the destination.
    // Only its last part may be something other than a directory (reported as NotDir).
    Walk<Dir> follow(const Dir& from, const std::string& name, int& links) const {
        // Counting down by reference through the recursion also ends loops: with a budget of 40,
        // the 41st link is refused.
        if (--links < 0) return std::unexpected(Miss::Outside);
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(from.fd.get(), name.c_str(), target.data(), target.size());
        // readlinkat cuts a long target silently and adds no NUL, so a completely filled buffer
        // may hold only part of it.
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
            return std::unexpected(Miss::Outside);
        }
        target.resize(static_cast<std::size_t>(n));
        std::string_view rest = target;
        // An absolute target restarts at the destination and a relative one at the directory
        // holding the link. inside_root also strips the destination from `rest`: with "/srv/x",
        // the target "/srv/x/a/b" leaves "/a/b".
        auto at = rest.starts_with('/') ? inside_root(rest) : same(from);
        if (!at) return at;
        Dir dir = std::move(*at);
        const std::vector<std::string_view> parts = parts_of(rest);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            auto next = enter(dir, parts[i], /*create=*/false, links);
            if (!next) {
                const bool last = i + 1 == parts.size();
                // NotDir survives only from the last part, where unpack_hard_link accepts it as a
                // link to a file inside. Every other failure becomes Outside.
                return std::unexpected(last && next.error() == Miss::NotDir ? Miss::NotDir
                                                                            : Miss::Outside);
            }
            dir = std::move(*next);
        }
        return dir;
    }

    // The destination for an absolute path that names it or lies below it; `path` keeps the rest.
    Walk<Dir> inside_root(std::string_view& path) const {
        if (dest_ != "/") {
            if (!path.starts_with(dest_)) return std::unexpected(Miss::Outside);
            const std::string_view rest = path.substr(dest_.size());
            // A matching prefix must end at a part boundary: "/srv/xy" begins with "/srv/x" but is
            // a different directory.
            if (!rest.empty() && rest.front() != '/') return std::unexpected(Miss::Outside);
            path = rest;
        }
        return root();
    }

    bool unpack(TarEntry& e, const Dir& parent, const std::string& name) {
        switch (e.type) {
            case '5':
                return unpack_dir(e, parent, name);
            case '1':
                return unpack_hard_link(e, parent, name);
            case '2':
                return unpack_symlink(e, parent, name);
            default:
                break;
        }
        // Archives older than ustar mark directories by a trailing slash.
        if (!e.ustar && !e.path.empty() && e.path.back() == '/') {
            return unpack_dir(e, parent, name);
        }
        // Any type not handled above is written as a regular file with the entry's data.
        return unpack_file(e, parent, name).has_value();
    }

    static bool unpack_dir(const TarEntry& e, const Dir& parent, const std::string& name) {
        if (::mkdirat(parent.fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return false;
        // Only a real directory is accepted: a symbolic link there is never followed.
        base::UniqueFd dir(::openat(parent.fd.get(), name.c_str(), kDirFlags));
        if (!dir) return false;
        // The owner keeps full access so that later entries can be created inside: 0555 becomes
        // 0755. Set-id and sticky bits are dropped by the mask.
        return ::fchmod(dir.get(), (e.mode & 0777) | S_IRWXU) == 0;
    }

    static bool unpack_symlink(const TarEntry& e, const Dir& parent, const std::string& name) {
        // The target is stored as written, even if it points outside; it is judged when a later
        // entry walks through the link or hard-links to it.
        if (e.link.empty() || e.link.find('\0') != std::string::npos) return false;
        const int at = parent.fd.get();
        if (::symlinkat(e.link.c_str(), at, name.c_str()) != 0) {
            if (errno != EEXIST) return false;
            // Without AT_REMOVEDIR this removes files and links only, so an existing directory
            // makes the entry fail.
            if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) return false;
            if (::symlinkat(e.link.c_str(), at, name.c_str()) != 0) return false;
        }
        const Times times(e.mtime);
        return ::utimensat(at, name.c_str(), times.ts, AT_SYMLINK_NOFOLLOW) == 0;
    }

    bool unpack_hard_link(const TarEntry& e, const Dir& parent, const std::string& name) const {
        if (e.link.empty() || e.link.find('\0') != std::string::npos) return false;
        std::string_view source = e.link;
        // A hard link's source is named from the destination, not from the directory that holds
        // the new name.
        auto at = source.starts_with('/') ? inside_root(source) : root();
        if (!at) return false;
        const std::size_t full = (dest_ == "/" ? 0 : dest_.size()) + 1 + source.size();
        const std::vector<std::string_view> parts = parts_of(source);
        if (full > kMaxPath || parts.empty() || parts.back() == "..") return false;
        if (std::any_of(parts.begin(), parts.end(),
                        [](std::string_view p) { return p.size() > kMaxName; })) {
            return false;
        }
        Dir dir = std::move(*at);
        int links = kMaxLinksPerLookup;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            auto next = enter(dir, parts[i], /*create=*/false, links);
            if (!next) return false;
            dir = std::move(*next);
        }
        const std::string last(parts.back());
        struct stat st {};
        if (::fstatat(dir.fd.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISLNK(st.st_mode)) {
            // The link itself gets the new name, but only when it leads to something inside.
            auto to = follow(dir, last, links);
            // Success means the link leads to a directory inside, NotDir to something else inside.
            if (!to && to.error() != Miss::NotDir) return false;
        }
        // Flags of 0 link a symbolic link itself and not its target. An existing `name` makes this
        // fail; unlike the other link and file cases, nothing is replaced.
        return ::linkat(dir.fd.get(), last.c_str(), parent.fd.get(), name.c_str(), 0) == 0;
    }

    ReadResult<void> unpack_file(const TarEntry& e, const Dir& parent, const std::string& name) {
        // O_EXCL guarantees that the data goes into a file created here, never into an existing
        // one or through a link.
        constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        const int at = parent.fd.get();
        base::UniqueFd fd(::openat(at, name.c_str(), kFlags, 0666));
        if (!fd && errno == EEXIST) {
            // The old name is removed instead of truncated, so other hard links to that file keep
            // their content.
            if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) {
                return fail(os_error_text(errno));
            }
            fd.reset(::openat(at, name.c_str(), kFlags, 0666));
        }
        if (!fd) return fail(os_error_text(errno));
        if (e.sparse) {
            for (const auto& chunk : e.chunks) {
                std::uint64_t done = 0;
                while (done < chunk.length) {
                    // Chunks lie back to back in the stream, so a read must not run into the next
                    // one. A chunk at 4096 of 1000 bytes, read as 600 and 400, is written at 4096
                    // and 4696.
                    auto piece = reader_.data(chunk.length - done);
                    if (!piece) return std::unexpected(std::move(piece).error());
                    // An empty piece adds nothing to `done`, so without this the loop would not
                    // end.
                    if (piece->empty()) return fail("sparse data shorter than its map");
                    auto ok = write_all(fd.get(), *piece, chunk.offset + done, true);
                    if (!ok) return ok;
                    done += piece->size();
                }
            }
            // off_t is signed, so the size is checked before the cast. ftruncate then sets the
            // final length, including a hole after the last chunk.
            if (e.real_size > static_cast<std::uint64_t>(LLONG_MAX) ||
                ::ftruncate(fd.get(), static_cast<off_t>(e.real_size)) != 0) {
                return fail("cannot extend sparse file");
            }
        } else {
            while (true) {
                auto piece = reader_.data();
                if (!piece) return std::unexpected(std::move(piece).error());
                if (piece->empty()) break;
                auto ok = write_all(fd.get(), *piece, 0, false);
                if (!ok) return ok;
            }
        }
        // Set after the last write, since writing would move the modification time again. fchmod
        // ignores the umask that narrowed the mode at creation.
        const Times times(e.mtime);
        if (::futimens(fd.get(), times.ts) != 0 || ::fchmod(fd.get(), e.mode & 0777) != 0) {
            return fail(os_error_text(errno));
        }
        // Closed by hand because close can report a late write error; release() first keeps the
        // UniqueFd from closing it again.
        if (::close(fd.release()) != 0) return fail(os_error_text(errno));
        return {};
    }

    TarReader& reader_;
    std::string dest_;
    base::UniqueFd root_;
};

ReadResult<void> unpack(Decoder& stream, const std::filesystem::path& destination) {
    std::error_code ec;
    if (!std::filesystem::exists(destination, ec)) {
        std::filesystem::create_directories(destination, ec);
        if (ec) return fail(fmt::format("failed to create `{}`", destination.string()));
    }
    // The canonical form lets absolute link targets be compared as text. If it cannot be had, the
    // path is used as given.
    std::string dest = canonical(destination.string()).value_or(destination.string());
    base::UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return fail(fmt::format("failed to create `{}`", dest));
    TarReader reader(stream);
    return Unpacker(reader, std::move(dest), std::move(root)).run();
}

}  // namespace

ReadResult<void> unpack_tar(Decoder& stream, const std::filesystem::path& destination) {
    // Containers may throw when an allocation fails or a size exceeds their maximum; callers get
    // both as an ordinary error result.
    try {
        return unpack(stream, destination);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::length_error&) {
        return fail("out of memory");
    }
}

}  // namespace kelvane::utils
