/*
 * Picks an unpacker from the archive's file name, makes sure the destination directory exists, and
 * streams the archive's contents into it. Control runs from extract through detect_format and
 * make_dirs to extract_tar_gz, which chains descriptor, gzip decoder and tar unpacker, or to
 * extract_zip, which walks the entries in order and writes the files itself. Helpers report
 * failure as an errno or a text, and fs_error adds the path and the step that failed. No state is
 * kept between calls.
 */
#include "utils/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <vector>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "utils/byte_source.hpp"
#include "utils/decompress.hpp"
#include "utils/tar_unpacker.hpp"
#include "utils/zip_reader.hpp"

namespace kelvane::utils {
namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// stat follows symbolic links, so a link to a directory counts as one; a missing path or a failed
// stat gives false.
bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0o777 less the umask; an existing directory is accepted. Returns 0 or the
// errno of the failing step (EEXIST when something other than a directory is in the way).
int make_dirs(const std::filesystem::path& dir) {
    std::string path = dir.native();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return 0;
    // Find the deepest ancestor that exists, then create downwards.
    std::vector<std::size_t> ends;
    // For "/srv/a/b/c" with only "/srv" present, the tries at lengths 10 and 8 fail with ENOENT
    // and are stored, then length 6 ("/srv/a") succeeds and ends the search; the second loop
    // creates lengths 8 and 10.
    std::size_t end = path.size();
    while (true) {
        const std::string prefix = path.substr(0, end);
        if (::mkdir(prefix.c_str(), 0777) == 0) break;
        const int err = errno;
        if (err == EEXIST) {
            if (!is_dir(prefix)) return EEXIST;
            break;
        }
        if (err != ENOENT) return err;
        const auto slash = path.rfind('/', end - 1);
        if (slash == std::string::npos || slash == 0) return err;
        ends.push_back(end);
        end = slash;
        while (end > 1 && path[end - 1] == '/') --end;
    }
    // The longest prefix was stored first, so reverse order creates parents before children.
    // Another process may create a directory in between, hence an EEXIST that names a directory
    // passes.
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
        const std::string prefix = path.substr(0, *it);
        if (::mkdir(prefix.c_str(), 0777) != 0 && !(errno == EEXIST && is_dir(prefix))) {
            return errno == EEXIST ? EEXIST : errno;
        }
    }
    return 0;
}

Result<base::UniqueFd> open_archive(const std::filesystem::path& archive) {
    base::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(
            KelvaneError::file_system(archive, "Failed to open archive: " + os_error_text(errno)));
    }
    return fd;
}

Unexpected fs_error(const std::filesystem::path& path, std::string_view what,
                    std::string_view error) {
    return Unexpected(
        KelvaneError::file_system(path, std::string(what) + ": " + std::string(error)));
}

ReadResult<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // write may accept fewer bytes than asked, so the loop advances by what was taken; an
        // interrupting signal only repeats the call.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

ReadResult<void> copy_entry(ZipEntryReader& reader, int fd, std::vector<std::uint8_t>& buffer) {
    while (true) {
        auto n = reader.read(buffer);
        if (!n) return std::unexpected(std::move(n).error());
        if (*n == 0) return {};
        auto ok = write_all(fd, buffer.data(), *n);
        if (!ok) return ok;
    }
}

}  // namespace

std::string zip_safe_name(std::string_view stored) {
    stored = stored.substr(0, stored.find('\0'));
    std::string out;
    std::size_t start = 0;
    while (start <= stored.size()) {
        std::size_t end = stored.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = stored.size();
        const std::string_view part = stored.substr(start, end - start);
        // Dropped parts are not resolved against earlier ones: "/a/../b\c" becomes "a/b/c". The
        // result never starts with a slash and can be empty, for example for "../".
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out.push_back('/');
            out.append(part);
        }
        start = end + 1;
    }
    return out;
}

Result<ArchiveFormat> ArchiveExtractor::detect_format(const std::filesystem::path& archive) {
    const std::string text = base::to_utf8_lossy(archive.native());
    if (ends_with(text, ".tar.gz") || ends_with(text, ".tgz")) return ArchiveFormat::TarGz;
    if (ends_with(text, ".zip")) return ArchiveFormat::Zip;
    return std::unexpected(KelvaneError::binary("Unsupported archive format: " + text));
}

Result<void> ArchiveExtractor::extract(std::filesystem::path archive,
                                       std::filesystem::path destination) {
    // An allocation that fails anywhere below (a hostile archive, a tight memory limit) ends the
    // extraction like any other failure of its format, never as an exception.
    try {
        KV_TRY(const ArchiveFormat format, detect_format(archive));
        if (const int err = make_dirs(destination); err != 0) {
            return fs_error(destination, "Failed to create extraction directory",
                            os_error_text(err));
        }
        return format == ArchiveFormat::TarGz ? extract_tar_gz(archive, destination)
                                              : extract_zip(archive, destination);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Both handlers fall through to here, where format is out of scope, so the name's ending
    // selects the message again.
    if (ends_with(archive.native(), ".zip")) {
        return fs_error(archive, "Failed to read zip archive", "out of memory");
    }
    return fs_error(destination, "Failed to extract tar.gz archive", "out of memory");
}

Result<void> ArchiveExtractor::extract_tar_gz(const std::filesystem::path& archive,
                                              const std::filesystem::path& destination) {
    KV_TRY(base::UniqueFd fd, open_archive(archive));
    // Declaration order matters: source borrows the descriptor and the decoder keeps a reference
    // to source, so destruction has to run decoder, source, descriptor.
    FdSource source(fd.get());
    auto gzip = make_decoder(Codec::Gzip, source);
    if (!gzip) return fs_error(destination, "Failed to extract tar.gz archive", gzip.error());
    auto ok = unpack_tar(**gzip, destination);
    if (!ok) return fs_error(destination, "Failed to extract tar.gz archive", ok.error());
    return {};
}

Result<void> ArchiveExtractor::extract_zip(const std::filesystem::path& archive,
                                           const std::filesystem::path& destination) {
    KV_TRY(base::UniqueFd fd, open_archive(archive));
    auto zip = ZipArchive::open(std::move(fd));
    if (!zip) return fs_error(archive, "Failed to read zip archive", zip.error());
    std::vector<std::uint8_t> buffer(kCopyBuffer);
    for (std::size_t i = 0; i < zip->entries().size(); ++i) {
        const ZipEntry& entry = zip->entries()[i];
        // Opened before anything is created for the entry, so one that cannot be opened leaves
        // neither a directory nor an empty file behind.
        auto reader = zip->open_entry(i);
        if (!reader) return fs_error(archive, "Failed to read zip entry", reader.error());
        // The path operator / discards its left side when the right side is absolute; the safe
        // name is relative, so destination stays in front.
        const std::filesystem::path target = destination / zip_safe_name(entry.name);
        if (entry.is_dir()) {
            if (const int err = make_dirs(target); err != 0) {
                return fs_error(target, "Failed to create directory", os_error_text(err));
            }
            continue;
        }
        // Files may be listed before their directory entry or without one, so parents are made on
        // demand.
        if (target.has_parent_path()) {
            const auto parent = target.parent_path();
            if (const int err = make_dirs(parent); err != 0) {
                return fs_error(parent, "Failed to create parent directory", os_error_text(err));
            }
        }
        // A repeated name, or a file left by an earlier run, is emptied and rewritten, so the last
        // entry with a given name wins.
        base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!out) return fs_error(target, "Failed to create file", os_error_text(errno));
        auto copied = copy_entry(**reader, out.get(), buffer);
        if (!copied) return fs_error(target, "Failed to extract file", copied.error());
        // close can report a write error that was delayed, so its result is checked. release gives
        // up ownership first; otherwise the UniqueFd destructor would close the same number a
        // second time.
        if (::close(out.release()) != 0) {
            return fs_error(target, "Failed to extract file", os_error_text(errno));
        }
    }
    return {};
}

}  // namespace kelvane::utils
