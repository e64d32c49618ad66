#include "utils/tar_unpacker.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "utils/tar_reader.hpp"

namespace kelvane::utils {
namespace {

std::unexpected<ReadError> fail(std::string text) {
    return std::unexpected(std::move(text));
}

std::optional<std::string> canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool exists_no_follow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_real_dir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry's path relative to the destination; none when the entry is skipped.
std::optional<std::string> mapped_path(std::string_view path) {
    std::string out;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        if (!out.empty()) out.push_back('/');
        out.append(part);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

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
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

struct Times {
    timespec ts[2];
    explicit Times(std::int64_t mtime) {
        const time_t t = mtime == 0 ? 1 : static_cast<time_t>(mtime);
        ts[0] = {t, 0};
        ts[1] = {t, 0};
    }
};

class Unpacker {
  public:
    Unpacker(TarReader& reader, std::string destination)
        : reader_(reader), dest_(std::move(destination)) {}

    ReadResult<void> run() {
        struct Dir {
            std::string path;
            TarEntry entry;
        };
        std::vector<Dir> dirs;
        while (true) {
            auto next = reader_.next();
            if (!next) return fail("failed to iterate over archive");
            if (!*next) break;
            TarEntry& e = **next;
            if (e.type == '5') {
                std::string path = e.path;
                dirs.push_back({std::move(path), std::move(e)});
                continue;
            }
            auto ok = unpack_in(e);
            if (!ok) return ok;
        }
        std::sort(dirs.begin(), dirs.end(),
                  [](const Dir& a, const Dir& b) { return a.path > b.path; });
        for (auto& d : dirs) {
            auto ok = unpack_in(d.entry);
            if (!ok) return ok;
        }
        return {};
    }

  private:
    std::string outside() const {
        return fmt::format("trying to unpack outside of destination path: {}", dest_);
    }

    bool resolves_inside(const std::string& path) const {
        auto canon = canonical(path);
        if (!canon) return false;
        if (dest_ == "/") return true;
        return *canon == dest_ ||
               (canon->size() > dest_.size() && canon->compare(0, dest_.size(), dest_) == 0 &&
                (*canon)[dest_.size()] == '/');
    }

    std::string join(const std::string& relative) const {
        return dest_ == "/" ? "/" + relative : dest_ + "/" + relative;
    }

    ReadResult<void> unpack_in(TarEntry& e) {
        auto relative = mapped_path(e.path);
        if (!relative) return {};
        const std::string target = join(*relative);
        if (relative->find('\0') != std::string::npos) {
            return fail(fmt::format("failed to unpack `{}`", target));
        }
        const std::string parent = parent_of(target);
        auto ok = create_ancestors(parent);
        if (!ok) return ok;
        if (!resolves_inside(parent)) return fail(outside());
        if (!unpack(e, target)) return fail(fmt::format("failed to unpack `{}`", target));
        return {};
    }

    // Creates the missing directories down to `dir`, outermost first, each only after the
    // directory that will hold it proved to lie inside the destination.
    ReadResult<void> create_ancestors(const std::string& dir) {
        std::vector<std::string> missing;
        for (std::string a = dir; !exists_no_follow(a); a = parent_of(a)) {
            missing.push_back(a);
            if (a == "/" || a == ".") break;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (!resolves_inside(parent_of(*it))) return fail(outside());
            if (::mkdir(it->c_str(), 0777) != 0 && !(errno == EEXIST && is_real_dir(*it))) {
                return fail(fmt::format("failed to create `{}`", *it));
            }
        }
        return {};
    }

    bool unpack(TarEntry& e, const std::string& target) {
        switch (e.type) {
            case '5':
                return unpack_dir(e, target);
            case '1':
                return unpack_hard_link(e, target);
            case '2':
                return unpack_symlink(e, target);
            default:
                break;
        }
        // Archives older than ustar mark directories by a trailing slash.
        if (!e.ustar && !e.path.empty() && e.path.back() == '/') return unpack_dir(e, target);
        return unpack_file(e, target).has_value();
    }

    bool unpack_dir(const TarEntry& e, const std::string& target) {
        if (::mkdir(target.c_str(), 0777) != 0) {
            // Only a real directory is accepted: a symbolic link there is never followed.
            if (errno != EEXIST || !is_real_dir(target)) return false;
        }
        return ::chmod(target.c_str(), e.mode & 0777) == 0;
    }

    bool unpack_symlink(const TarEntry& e, const std::string& target) {
        if (e.link.empty() || e.link.find('\0') != std::string::npos) return false;
        if (::symlink(e.link.c_str(), target.c_str()) != 0) {
            if (errno != EEXIST) return false;
            if (::unlink(target.c_str()) != 0 && errno != ENOENT) return false;
            if (::symlink(e.link.c_str(), target.c_str()) != 0) return false;
        }
        const Times times(e.mtime);
        return ::utimensat(AT_FDCWD, target.c_str(), times.ts, AT_SYMLINK_NOFOLLOW) == 0;
    }

    bool unpack_hard_link(const TarEntry& e, const std::string& target) {
        if (e.link.empty() || e.link.find('\0') != std::string::npos) return false;
        const std::string source = e.link.front() == '/' ? e.link : join(e.link);
        if (!resolves_inside(source)) return false;
        return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 0) == 0;
    }

    ReadResult<void> unpack_file(const TarEntry& e, const std::string& target) {
        constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
        base::UniqueFd fd(::open(target.c_str(), kFlags, 0666));
        if (!fd && errno == EEXIST) {
            if (::unlink(target.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
            fd.reset(::open(target.c_str(), kFlags, 0666));
        }
        if (!fd) return fail(os_error_text(errno));
        if (e.sparse) {
            for (const auto& chunk : e.chunks) {
                std::uint64_t done = 0;
                while (done < chunk.length) {
                    auto piece = reader_.data(chunk.length - done);
                    if (!piece) return std::unexpected(std::move(piece).error());
                    if (piece->empty()) return fail("sparse data shorter than its map");
                    auto ok = write_all(fd.get(), *piece, chunk.offset + done, true);
                    if (!ok) return ok;
                    done += piece->size();
                }
            }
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
        const Times times(e.mtime);
        if (::futimens(fd.get(), times.ts) != 0 || ::fchmod(fd.get(), e.mode & 0777) != 0) {
            return fail(os_error_text(errno));
        }
        if (::close(fd.release()) != 0) return fail(os_error_text(errno));
        return {};
    }

    TarReader& reader_;
    std::string dest_;
};

}  // namespace

ReadResult<void> unpack_tar(Decoder& stream, const std::filesystem::path& destination) {
    std::error_code ec;
    if (!std::filesystem::exists(destination, ec)) {
        std::filesystem::create_directories(destination, ec);
        if (ec) return fail(fmt::format("failed to create `{}`", destination.string()));
    }
    std::string dest = canonical(destination.string()).value_or(destination.string());
    TarReader reader(stream);
    return Unpacker(reader, std::move(dest)).run();
}

}  // namespace kelvane::utils
