// OrchestratorConfig: the orchestrator's settings, always built by `defaults()`; nothing reads
// them from a file, the environment or the command line (only the two directories come from the
// environment, by the rules below).
//
//   OrchestratorConfig c = OrchestratorConfig::defaults();
//   base::Duration every = c.manifest_refresh_interval_duration().value_or(fallback);
//   std::string secret = generate_transient_secret();   // once per orchestrator
//
// Default directories (computed only; nothing is created here):
//   data:  $XDG_DATA_HOME/kelvane,  else $HOME/.local/share/kelvane
//   cache: $XDG_CACHE_HOME/kelvane, else $HOME/.cache/kelvane
// An XDG variable counts only when it holds an absolute path (an empty or relative value is
// ignored, as the XDG Base Directory rules say). The home directory is $HOME when it is not
// empty, else the password database's entry of the current user. With no home directory at all
// the two are the relative paths "./data" and "./cache", which resolve against the current
// directory when used.
//
// Plain values; pure functions except that the directory defaults read the environment and the
// secret reads the system's random source. Thread-safe as far as getenv is (no setenv meanwhile).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/duration.hpp"

namespace kelvane::orchestrator {

struct OrchestratorConfig {
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    std::string reconcile_interval = "5s";
    // A whole-second part of 0 turns the manifest refresh loop off.
    std::string manifest_refresh_interval = "5m";
    // A whole-second part of 0 turns the LAN-address loop off.
    std::string ip_check_interval = "5s";
    std::string forced_shutdown_timeout = "30s";
    std::uint64_t max_parallel_downloads = 3;

    // The settings every orchestrator runs with: the fields' defaults and the default directories.
    static OrchestratorConfig defaults();

    // The parse result of the interval texts, on every call; the fall-backs (300 s, 5 s) are the
    // callers'.
    std::expected<base::Duration, std::string> manifest_refresh_interval_duration() const;
    std::expected<base::Duration, std::string> ip_check_interval_duration() const;

    bool operator==(const OrchestratorConfig&) const = default;
};

// What the directory rules look at, so that they can be shown without touching the process
// environment. Absent and empty are told apart as the environment does.
struct DirEnvironment {
    std::optional<std::string> home;            // $HOME
    std::optional<std::string> passwd_home;     // the user's home in the password database
    std::optional<std::string> xdg_data_home;   // $XDG_DATA_HOME
    std::optional<std::string> xdg_cache_home;  // $XDG_CACHE_HOME

    // The values of this process.
    static DirEnvironment current();
};

std::filesystem::path default_data_dir(const DirEnvironment& env);
std::filesystem::path default_cache_dir(const DirEnvironment& env);
std::filesystem::path default_data_dir();   // of DirEnvironment::current()
std::filesystem::path default_cache_dir();  // of DirEnvironment::current()

// A new random version-4 UUID in canonical lower-case form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx",
// 36 characters): the per-run secret handed to manifest templates. Keep it in memory only.
std::string generate_transient_secret();

}  // namespace kelvane::orchestrator
