// unpack_tar: writes the entries of a tar stream into a destination directory, with our rules.
//
// - Paths: an entry's path is split at "/"; empty and "." parts are dropped, the rest appended to
//   the canonical destination. An entry with a ".." part, or with no part left, is skipped.
// - Containment: before each missing ancestor of a target is created, the directory that will
//   hold it must resolve (symbolic links followed) inside the canonical destination, and so must
//   the target's parent; otherwise unpacking stops with "trying to unpack outside of destination
//   path: <destination>". A hard link's target must resolve inside the destination as well.
// - Kinds: directories are set aside and made last, in descending byte order of their paths, so
//   their permission bits never block their content; a directory entry never follows a symbolic
//   link. Regular files (and every kind without a rule of its own) are created anew, replacing
//   what is there, sparse ones extended to their size; then their times are set to the entry's
//   modification time (0 as 1) and their mode to the entry's mode & 0o777 exactly. Symbolic links
//   are created as recorded (replacing what is there) with their own times set; hard links must
//   not replace anything. Owners and extended attributes are never applied.
// - Errors are the one-line descriptions of the table below; the first one ends the unpacking
//   and leaves what was written:
//     "failed to create `<dir>`"  "failed to iterate over archive"
//     "trying to unpack outside of destination path: <destination>"  "failed to unpack `<target>`"
//
// Every descriptor is close-on-exec. Memory: the reader's buffer and the set-aside directories.
// Blocking; not thread-safe for one destination.
#pragma once

#include <filesystem>

#include "utils/decompress.hpp"

namespace kelvane::utils {

ReadResult<void> unpack_tar(Decoder& stream, const std::filesystem::path& destination);

}  // namespace kelvane::utils
