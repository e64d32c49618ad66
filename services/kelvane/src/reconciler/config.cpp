/*
 * Checks a reconciler's settings and makes its data and cache directories ready for use. Settings
 * come first, so a bad duration or a zero download limit is refused before any directory is
 * touched. The first failure is the one returned, and directories made before it stay. The
 * blocking and the coroutine entry run the same two steps and differ in where the file work
 * happens.
 */
#include "reconciler/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/async/blocking.hpp"
#include "base/fs.hpp"
#include "reconciler/types.hpp"

namespace kelvane::reconciler {
namespace {

namespace fs = std::filesystem;

// `err` is a parameter so that errno is read at the call, before formatting can change it.
KelvaneError fs_error(const fs::path& path, std::string_view what, int err) {
    return KelvaneError::file_system(path, fmt::format("{}: {}", what, base::errno_text(err)));
}

// Creates `dir` with its parents unless something exists at that path.
Result<void> ensure_dir(const fs::path& dir, mode_t mode, std::string_view what) {
    struct stat st {};
    // An existing directory keeps its mode. A regular file also passes here; the probe then fails
    // to open a file below it.
    if (::stat(dir.c_str(), &st) == 0) return {};
    return base::make_dirs(dir, mode, what);
}

// Writes "test" to dir/.kelvane_test and removes it again.
Result<void> probe_writable(const fs::path& dir, std::string_view not_writable) {
    const fs::path probe = dir / kProbeFileName;
    // O_NOFOLLOW keeps O_TRUNC from emptying the target of a link with the probe's name; a
    // left-over regular probe file is simply reused.
    auto fd = base::open_fd(probe, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!fd) return std::unexpected(fs_error(dir, not_writable, fd.error()));
    constexpr std::string_view kContent = "test";
    std::string_view rest = kContent;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd->get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fs_error(dir, not_writable, errno));
        }
        // A short write leaves the tail for the next round: 2 bytes taken of "test" leave "st".
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed by hand because close can report a delayed write error; `release` gives up ownership
    // first, so the descriptor is not closed twice.
    if (::close(fd->release()) != 0 && errno != EINTR) {
        return std::unexpected(fs_error(dir, not_writable, errno));
    }
    if (::unlink(probe.c_str()) != 0) {
        return std::unexpected(fs_error(dir, "Failed to remove test file", errno));
    }
    return {};
}

}  // namespace

// Parses the text on each call, with the same parser as `check_settings`.
std::expected<base::Duration, std::string> ReconcilerConfig::reconcile_interval_duration() const {
    return base::parse_duration(reconcile_interval);
}

std::expected<base::Duration, std::string> ReconcilerConfig::forced_shutdown_timeout_duration()
    const {
    return base::parse_duration(forced_shutdown_timeout);
}

Result<void> ReconcilerConfig::check_settings() const {
    if (auto d = reconcile_interval_duration(); !d) {
        return std::unexpected(KelvaneError::config(
            fmt::format("Invalid reconcile_interval '{}': {}", reconcile_interval, d.error())));
    }
    if (auto d = forced_shutdown_timeout_duration(); !d) {
        return std::unexpected(KelvaneError::config(fmt::format(
            "Invalid forced_shutdown_timeout '{}': {}", forced_shutdown_timeout, d.error())));
    }
    if (max_parallel_downloads == 0) {
        return std::unexpected(
            KelvaneError::config("max_parallel_downloads must be greater than 0"));
    }
    return {};
}

Result<void> ReconcilerConfig::prepare_directories() const {
    // Both directories must exist before the probes, which create a file but no directory.
    KV_TRY_VOID(ensure_dir(data_dir, 0700, "Failed to create data directory"));
    KV_TRY_VOID(ensure_dir(cache_dir, 0755, "Failed to create cache directory"));
    KV_TRY_VOID(probe_writable(data_dir, "Data directory is not writable"));
    KV_TRY_VOID(probe_writable(cache_dir, "Cache directory is not writable"));
    return {};
}

Result<void> ReconcilerConfig::validate_blocking() const {
    KV_TRY_VOID(check_settings());
    return prepare_directories();
}

async::awaitable<Result<void>> ReconcilerConfig::validate() const {
    KV_CO_TRY_VOID(check_settings());
    // The job owns a copy, so it stays valid if the caller and its config go away while it runs.
    auto job = [copy = *this] { return copy.prepare_directories(); };
    co_return co_await async::blocking(job);
}

std::string debug_text(const ReconcilerConfig& c) {
    return fmt::format(
        "ReconcilerConfig {{ reconcile_interval: {}, data_dir: {}, cache_dir: {}, "
        "max_parallel_downloads: {}, forced_shutdown_timeout: {} }}",
        debug_quoted(c.reconcile_interval), debug_quoted(c.data_dir.native()),
        debug_quoted(c.cache_dir.native()), c.max_parallel_downloads,
        debug_quoted(c.forced_shutdown_timeout));
}

}  // namespace kelvane::reconciler
