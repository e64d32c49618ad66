/*
 * Derives the directory of the bundled files from the target of /proc/self/exe, without checking
 * that the directory exists.
 */
#include "system_service/resource_dir.hpp"

#include <system_error>

namespace tovira {

shell::Result<std::filesystem::path> resource_dir() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return exe.parent_path() / ".." / "lib" / "tovira";
}

}  // namespace tovira
