// ArchiveExtractor: turns a downloaded service archive into a directory tree.
//
// Two formats, told apart by the end of the archive's name alone (exact and case-sensitive):
// ".tar.gz" and ".tgz" are gzip-compressed tar streams, ".zip" is a zip archive. The tree keeps
// the archive's own layout (no leading directory is stripped).
//
// - zip: every entry is written at its safe name (cut at a NUL, backslashes as slashes, only
//   ordinary parts kept), so nothing lands outside the destination; files get mode 0o666 less
//   the umask and the time of writing; an entry recorded as a symbolic link becomes a regular
//   file holding the link text. Each entry's CRC-32 is checked (utils/zip_reader).
// - tar.gz: modes (& 0o777), times, symbolic and hard links are applied with the containment
//   rules of utils/tar_unpacker.
//
//   KV_TRY_VOID(ArchiveExtractor::extract(cache / "app.tar.gz", cache / "extracted"));
//
// `extract` is blocking: callers run it on the blocking pool. It keeps no state and takes its own
// copies of both paths. The first failure ends it and leaves what was written; it logs nothing.
// Errors (KelvaneError kind, path, message):
//   Binary      -            "Unsupported archive format: {path}"
//   FileSystem  destination  "Failed to create extraction directory: {error}"
//   FileSystem  archive      "Failed to open archive: {error}"
//   FileSystem  archive      "Failed to read zip archive: {error}"
//                            / "Failed to read zip entry: {error}"
//   FileSystem  target       "Failed to create directory: {error}"
//                            / "Failed to create file: {error}" / "Failed to extract file: {error}"
//   FileSystem  parent       "Failed to create parent directory: {error}"
//   FileSystem  destination  "Failed to extract tar.gz archive: {error}"
// An allocation that fails is reported, never thrown: "Failed to read zip archive: out of memory"
// (zip) or "Failed to extract tar.gz archive: out of memory" (tar.gz).
// Operating-system errors read "<text> (os error <n>)". Every descriptor is close-on-exec;
// content is streamed through fixed buffers.
#pragma once

#include <filesystem>

#include "error/error.hpp"

namespace kelvane::utils {

enum class ArchiveFormat { TarGz, Zip };

class ArchiveExtractor {
public:
    ArchiveExtractor() = delete;

    // Reads no file.
    static Result<ArchiveFormat> detect_format(const std::filesystem::path& archive);
    // Detects the format (creating nothing when it is unknown), creates the destination with
    // its ancestors, then unpacks into it.
    static Result<void> extract(std::filesystem::path archive, std::filesystem::path destination);
    // The two unpacking steps; the destination exists.
    static Result<void> extract_tar_gz(const std::filesystem::path& archive,
                                       const std::filesystem::path& destination);
    static Result<void> extract_zip(const std::filesystem::path& archive,
                                    const std::filesystem::path& destination);
};

// The safe name of a zip entry: cut at the first NUL, backslashes made slashes, and only the
// ordinary parts kept (empty, ".", ".." and the root dropped).
std::string zip_safe_name(std::string_view stored_name);

}  // namespace kelvane::utils
