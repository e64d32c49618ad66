// unpack_tar: writes the entries of a tar stream into a destination directory, with our rules.
//
// - Paths: an entry's path is split at "/"; empty and "." parts are dropped, the rest appended to
//   the canonical destination. An entry with a ".." part, or with no part left, is skipped. A
//   target longer than PATH_MAX - 1 bytes, or with a part longer than NAME_MAX bytes, is refused
//   before anything is created for it.
// - Containment: the tree is walked with directory descriptors from the destination's, one part
//   at a time and never following a symbolic link implicitly. A link met on the way to a target's
//   parent is followed by hand only while it stays inside the destination (at most 40 links per
//   lookup, as the kernel allows); otherwise unpacking stops with "trying to unpack outside of
//   destination path: <destination>". Missing directories on the way are created (mode 0o777
//   less the umask) from the descriptor of the one that holds them; a directory is never created
//   through a link. A hard link's target must resolve, by the same walk, to something that exists
//   inside the destination. Each entry costs work linear in its depth.
// - Kinds: a directory entry never follows a symbolic link; its mode is the entry's mode & 0o777
//   with the owner's rwx always kept, so neither the rest of the archive nor the owner's later
//   removal of the tree is ever blocked, and it is applied at once (nothing is set aside). Regular
//   files (and every kind without a rule of its own) are created anew, replacing what is there,
//   sparse ones extended to their size; then their times are set to the entry's modification time
//   (0 as 1) and their mode to the entry's mode & 0o777 exactly. Symbolic links are created as
//   recorded (replacing what is there) with their own times set; hard links must not replace
//   anything. Owners and extended attributes are never applied.
// - Errors are the one-line descriptions of the table below; the first one ends the unpacking
//   and leaves what was written:
//     "failed to create `<dir>`"  "failed to iterate over archive"
//     "trying to unpack outside of destination path: <destination>"  "failed to unpack `<target>`"
//     "failed to unpack `<target's first 255 bytes>...`: path longer than 4095 bytes"
//     "failed to unpack `<target>`: path component longer than 255 bytes"
//     "out of memory" (an allocation failed; no exception leaves unpack_tar)
//
// Every descriptor is close-on-exec. Memory: the reader's buffer and the current entry; nothing
// grows with the number of entries. Blocking; not thread-safe for one destination.
#pragma once

#include <filesystem>

#include "utils/decompress.hpp"

namespace kelvane::utils {

ReadResult<void> unpack_tar(Decoder& stream, const std::filesystem::path& destination);

}  // namespace kelvane::utils
