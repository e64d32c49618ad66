/*
 * Replaces an installed program directory with the contents of an archive by exchanging two
 * directories. The tree is checked first, then the archive is unpacked into a staging directory,
 * examined and given its marker and mode, and the swap comes last. From its creation on, a guard
 * object owns the staging name, so every later return removes whatever sits there: the unfinished
 * copy before the swap, the old tree after it.
 */
#include "updater/package.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "utils/archive.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tovira::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tovira::updater::package";

std::string shown(const fs::path& path) { return kelvane::base::display_path(path); }

// Removes the staging directory however the installation ends.
struct StagingGuard {
    // This is a name, not a handle, so after the exchange it refers to the old tree. Removal uses
    // the error_code form so that a failure is logged instead of thrown from a destructor.
    fs::path path;
    ~StagingGuard() {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec) {
            KV_LOG_WARN(kLogTarget, "Failed to remove {}: {}", shown(path), ec.message());
        }
    }
};

bool holds_program(const fs::path& staging) {
    struct stat st {};
    fs::path program = staging / "bin" / "tovira";
    // lstat does not follow links, so a symbolic link named bin/tovira is refused. Only the
    // owner's execute bit is required.
    return ::lstat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

shell::Result<void> prepare(const fs::path& staging, const fs::path& tree) {
    auto fail = [](int err) {
        return shell::Failure("Failed to prepare the staging directory: " +
                              kelvane::base::errno_text(err));
    };
    fs::path marker = staging / kTreeMarker;
    // A marker shipped in the package is kept; otherwise the current tree's is copied. Without
    // one, check_owned_tree would refuse the next update.
    if (::access(marker.c_str(), F_OK) != 0) {
        std::error_code ec;
        fs::copy_file(tree / kTreeMarker, marker, ec);
        if (ec) return fail(ec.value());
    }
    struct stat st {};
    if (::stat(tree.c_str(), &st) != 0) return fail(errno);
    // mkdtemp creates the directory with mode 0700, which would shut other users out of the
    // swapped-in tree. The mask drops the file type bits, so 040755 becomes 0755.
    if (::chmod(staging.c_str(), st.st_mode & 07777) != 0) return fail(errno);
    return {};
}

}  // namespace

fs::path installed_tree(const fs::path& executable) {
    // Works on the path's text only and resolves no links: /opt/tovira/bin/tovira gives
    // /opt/tovira.
    return executable.parent_path().parent_path();
}

namespace {

// The names a directory of the tree may hold; nullopt when it cannot be read.
std::optional<std::vector<std::string>> entries_of(const fs::path& dir) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    // An error part-way ends the loop too, and the names read so far are dropped so that a partial
    // listing cannot pass for a full one.
    if (ec) return std::nullopt;
    return names;
}

// A missing or unreadable directory gives false, so check_owned_tree needs both bin and lib to
// exist. An empty one passes, and entries are compared by name, not by type.
bool holds_only(const fs::path& dir, std::initializer_list<std::string_view> allowed) {
    auto names = entries_of(dir);
    if (!names) return false;
    return std::all_of(names->begin(), names->end(), [&](const std::string& name) {
        return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
    });
}

}  // namespace

shell::Result<void> check_owned_tree(const fs::path& tree) {
    struct stat st {};
    fs::path marker = tree / kTreeMarker;
    if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return shell::Failure("Refusing to update " + shown(tree) + ": it has no " +
                              std::string(kTreeMarker) +
                              " marker, so this application did not install it");
    }
    // The whole tree is replaced and the old one removed, so it must hold nothing but what we
    // installed: a marker in a shared prefix (~/.local, /usr/local) would otherwise take the
    // other programs' files with it.
    if (!holds_only(tree, {"bin", "lib", kTreeMarker}) || !holds_only(tree / "bin", {"tovira"}) ||
        !holds_only(tree / "lib", {"tovira"})) {
        return shell::Failure("Refusing to update " + shown(tree) +
                              ": it holds more than this application's own files");
    }
    return {};
}

shell::Result<void> install_package(const fs::path& archive, const fs::path& tree) {
    // Done before anything is created, so a refused tree leaves no staging directory behind.
    if (auto owned = check_owned_tree(tree); !owned) return owned;

    // Extending the tree's own path puts the staging directory beside it, normally on the same
    // filesystem, which a rename cannot leave. The tree must not end in a slash, or the name would
    // fall inside it. mkdtemp overwrites the six X in place.
    std::string pattern = tree.native() + ".staging-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return shell::Failure("Failed to create the staging directory " + shown(pattern) + ": " +
                              kelvane::base::errno_text(errno));
    }
    StagingGuard staging{pattern};

    if (auto unpacked = kelvane::utils::ArchiveExtractor::extract_tar_gz(archive, staging.path);
        !unpacked) {
        return shell::Failure("Failed to unpack the update: " + unpacked.error().message());
    }
    if (!holds_program(staging.path)) {
        return shell::Failure("The update package holds no executable bin/tovira");
    }
    if (auto ready = prepare(staging.path, tree); !ready) return ready;
    // Both names must exist for the exchange, and the tree's name is never absent in between. A
    // plain rename would fail on a non-empty target directory.
    if (::renameat2(AT_FDCWD, staging.path.c_str(), AT_FDCWD, tree.c_str(), RENAME_EXCHANGE) != 0) {
        return shell::Failure("Failed to swap in the update: " + kelvane::base::errno_text(errno));
    }
    // The guard now removes the old tree, which sits at the staging name.
    return {};
}

}  // namespace tovira::updater
