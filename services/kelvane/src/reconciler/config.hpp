// ReconcilerConfig: the reconciler's settings, built by the orchestrator from its fixed values
// ("5s", data dir, cache dir, 3, "30s") and validated once when the reconciler is built.
//
//   ReconcilerConfig c{"5s", data_dir, cache_dir, 3, "30s"};
//   KV_CO_TRY_VOID(co_await c.validate());           // the file work on the blocking pool
//   base::Duration every = *c.reconcile_interval_duration();
//
// `validate` runs, in order, stopping at the first failure:
//   1. reconcile_interval parses      Config "Invalid reconcile_interval '{text}': {parser error}"
//   2. forced_shutdown_timeout parses Config "Invalid forced_shutdown_timeout '{text}': {error}"
//   3. max_parallel_downloads > 0     Config "max_parallel_downloads must be greater than 0"
//   4. data_dir exists, else is created with its parents (new directories 0700: it holds the
//      markers and the state database)   FileSystem(data_dir, "Failed to create data directory: {e}")
//   5. the same for cache_dir (0755)      FileSystem(cache_dir, "Failed to create cache directory: {e}")
//   6. "test" written to data_dir/.kelvane_test (never through a symlink) and removed:
//      FileSystem(data_dir, "Data directory is not writable: {e}" | "Failed to remove test file: {e}")
//   7. the same in cache_dir ("Cache directory is not writable: {e}", "Failed to remove test file: {e}")
// An existing path is accepted by steps 4 and 5 even when it is no directory; it fails in 6 or 7.
// Effects of earlier steps stay after a failure.
//
// A plain value; the accessors are pure; validation does file work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/duration.hpp"
#include "error/error.hpp"

namespace kelvane::reconciler {

struct ReconcilerConfig {
    std::string reconcile_interval;
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    std::uint64_t max_parallel_downloads = 0;
    std::string forced_shutdown_timeout;

    // The parse result of the duration texts; no fall-back inside.
    std::expected<base::Duration, std::string> reconcile_interval_duration() const;
    std::expected<base::Duration, std::string> forced_shutdown_timeout_duration() const;

    // The checks above: the setting checks on the calling task, the file work on the blocking
    // pool (it completes even when the caller is abandoned).
    async::awaitable<Result<void>> validate() const;
    // The same checks, synchronously (for code already on the blocking pool).
    Result<void> validate_blocking() const;

    bool operator==(const ReconcilerConfig&) const = default;

private:
    Result<void> check_settings() const;       // steps 1 to 3
    Result<void> prepare_directories() const;  // steps 4 to 7
};

// ReconcilerConfig { reconcile_interval: "5s", data_dir: "/d", cache_dir: "/c",
// max_parallel_downloads: 3, forced_shutdown_timeout: "30s" }
std::string debug_text(const ReconcilerConfig& config);

// The probe file's name, ".kelvane_test".
inline constexpr std::string_view kProbeFileName = ".kelvane_test";

}  // namespace kelvane::reconciler
