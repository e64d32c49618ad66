// daemon/data_lock: one orchestrator per data directory.
//
//   KV_TRY(daemon::DataDirLock lock, daemon::DataDirLock::acquire(config.data_dir));
//   // ... run the orchestrator; the lock is released when `lock` dies (or the process ends)
//
// The lock is an flock(LOCK_EX | LOCK_NB) on "<data_dir>.lock", a file BESIDE the data directory:
// resetting the data removes and makes the directory again, which would take a lock file inside
// it along. The lock file's directory is made when missing (the data directory itself is not);
// the file is created 0600 and never removed, since removing it would let a second process lock
// a new file while the first still holds the old one.
//
// Refuses: a lock held by another open file description (another process, or another
// DataDirLock of this one): KelvaneError::Io with EWOULDBLOCK, which is_held_elsewhere() names;
// any other failure is KelvaneError::Io with its errno (a symbolic link in the lock file's place
// is not followed: ELOOP). Because it is the kernel's lock, it goes
// with the process however that ends. Move-only.
#pragma once

#include <filesystem>

#include "base/unique_fd.hpp"
#include "error/error.hpp"

namespace kelvane::daemon {

class DataDirLock {
public:
    static Result<DataDirLock> acquire(const std::filesystem::path& data_dir);

    // "/home/u/.local/share/kelvane" -> "/home/u/.local/share/kelvane.lock" (a trailing
    // separator and "." steps are dropped first).
    static std::filesystem::path lock_path_for(const std::filesystem::path& data_dir);

    // The error of acquire() that means "another holder has it".
    static bool is_held_elsewhere(const KelvaneError& error);

    const std::filesystem::path& path() const { return path_; }

private:
    DataDirLock(std::filesystem::path path, base::UniqueFd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    base::UniqueFd fd_;
};

}  // namespace kelvane::daemon
