/*
 * Derives a lock file's path from the data directory, opens it and takes a non-blocking flock,
 * which lasts as long as the returned object keeps the descriptor open.
 */
#include "daemon/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace kelvane::daemon {

std::filesystem::path DataDirLock::lock_path_for(const std::filesystem::path& data_dir) {
    auto dir = data_dir.lexically_normal();
    // After normalising, "/d/kelvane/" still ends in a separator; without this step ".lock" would
    // land inside the directory as "/d/kelvane/.lock".
    if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) {
        dir = dir.parent_path();
    }
    dir += ".lock";
    return dir;
}

bool DataDirLock::is_held_elsewhere(const KelvaneError& error) {
    return error.kind() == KelvaneError::Kind::Io &&
           error.io_code() == std::errc::resource_unavailable_try_again;
}

Result<DataDirLock> DataDirLock::acquire(const std::filesystem::path& data_dir) {
    auto path = lock_path_for(data_dir);
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(KelvaneError::io(ec));
    }
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(KelvaneError::io_errno(errno));
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // A signal may interrupt the call; only that is retried, so a held lock fails at once.
        if (errno == EINTR) continue;
        return std::unexpected(KelvaneError::io_errno(errno));
    }
    return DataDirLock(std::move(path), std::move(fd));
}

}  // namespace kelvane::daemon
