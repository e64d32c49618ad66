/*
 * Works out the default directories and makes the per-run secret. DirEnvironment::current() takes
 * a snapshot of the process's environment, and the directory rules then look at that snapshot
 * alone, so they can be tried with made-up values. app_dir holds the order of choices for both
 * directories; data and cache differ only in the variable and the names they pass to it.
 */
#include "orchestrator/config.hpp"

#include <pwd.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <vector>

namespace kelvane::orchestrator {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppDir = "kelvane";

// Copies the text, since a later change of the environment may invalidate getenv's pointer. A
// variable set to nothing gives an empty string, not nullopt.
std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> lookup_passwd_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when there is no fixed limit, which must not be turned into a size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; only the null `found` tells the two
    // apart.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
        return std::nullopt;
    }
    // pw_dir points into `buffer`, so it is copied before the buffer goes.
    return std::string(found->pw_dir);
}

std::optional<fs::path> home_dir(const DirEnvironment& env) {
    if (env.home && !env.home->empty()) return fs::path(*env.home);
    if (env.passwd_home && !env.passwd_home->empty()) return fs::path(*env.passwd_home);
    return std::nullopt;
}

// `xdg` when it is an absolute path, else `home_relative` below the home directory, else
// "./{fallback}".
fs::path app_dir(const std::optional<std::string>& xdg, const DirEnvironment& env,
                 const fs::path& home_relative, std::string_view fallback) {
    if (xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / kAppDir;
    if (auto home = home_dir(env)) return *home / home_relative / kAppDir;
    return fs::path(".") / fallback;
}

}  // namespace

OrchestratorConfig OrchestratorConfig::defaults() {
    // One snapshot serves both directories, so they rest on the same home.
    const DirEnvironment env = DirEnvironment::current();
    OrchestratorConfig config;
    config.data_dir = default_data_dir(env);
    config.cache_dir = default_cache_dir(env);
    return config;
}

std::expected<base::Duration, std::string> OrchestratorConfig::manifest_refresh_interval_duration()
    const {
    return base::parse_duration(manifest_refresh_interval);
}

std::expected<base::Duration, std::string> OrchestratorConfig::ip_check_interval_duration() const {
    return base::parse_duration(ip_check_interval);
}

DirEnvironment DirEnvironment::current() {
    DirEnvironment env;
    env.home = env_var("HOME");
    // The password database is asked only when $HOME gives no answer.
    if (!env.home || env.home->empty()) env.passwd_home = lookup_passwd_home();
    env.xdg_data_home = env_var("XDG_DATA_HOME");
    env.xdg_cache_home = env_var("XDG_CACHE_HOME");
    return env;
}

fs::path default_data_dir(const DirEnvironment& env) {
    return app_dir(env.xdg_data_home, env, fs::path(".local") / "share", "data");
}

fs::path default_cache_dir(const DirEnvironment& env) {
    return app_dir(env.xdg_cache_home, env, ".cache", "cache");
}

fs::path default_data_dir() { return default_data_dir(DirEnvironment::current()); }

fs::path default_cache_dir() { return default_cache_dir(DirEnvironment::current()); }

std::string generate_transient_secret() {
    uuid_t id;
    ::uuid_generate_random(id);
    // 36 characters and the terminating NUL that uuid_unparse_lower writes.
    char text[37];
    ::uuid_unparse_lower(id, text);
    return std::string(text, 36);
}

}  // namespace kelvane::orchestrator
