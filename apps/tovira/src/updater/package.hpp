// Installing an update package: a tar.gz of the whole installed tree, swapped in at once.
//
//   auto tree = updater::installed_tree(executable);     // <tree>/bin/tovira -> <tree>
//   KV_TRY_VOID(updater::check_owned_tree(*tree));       // carries <tree>/.tovira-tree
//   KV_TRY_VOID(updater::install_package(archive, *tree));
//
// Only a tree with the marker file ".tovira-tree" (written by our install rules) is ever
// replaced: a copy under /usr or any tree another installer owns is refused. The package is
// unpacked (utils/archive: nothing lands outside the destination) into "<tree>.staging-XXXXXX"
// beside the tree, must hold an executable regular file bin/tovira, gets the marker if it lacks
// one and the tree's permissions, and then trades places with the tree in one step
// (renameat2 RENAME_EXCHANGE); the old tree, now at the staging name, is removed. On any failure
// before the exchange the staging directory is removed and the tree is as it was. The running
// process keeps its open files; a restart runs the new bin/tovira.
//
// The caller verifies the package's signature first: this module trusts the archive it is given.
// Errors:
//   "Refusing to update {tree}: it has no .tovira-tree marker, so this application did not
//    install it"
//   "Failed to create the staging directory {path}: {e}"
//   "Failed to unpack the update: {archive's text}"
//   "The update package holds no executable bin/tovira"
//   "Failed to prepare the staging directory: {e}"
//   "Failed to swap in the update: {e}"
// Blocking: run on the blocking pool. Failing to remove the old tree afterwards is logged (WARN,
// target tovira::updater::package), not an error: the update is in place.
#pragma once

#include "shell/result.hpp"

#include <filesystem>
#include <string_view>

namespace tovira::updater {

inline constexpr std::string_view kTreeMarker = ".tovira-tree";

// The tree an executable at <tree>/bin/tovira belongs to.
std::filesystem::path installed_tree(const std::filesystem::path& executable);

shell::Result<void> check_owned_tree(const std::filesystem::path& tree);

shell::Result<void> install_package(const std::filesystem::path& archive,
                                    const std::filesystem::path& tree);

}  // namespace tovira::updater
