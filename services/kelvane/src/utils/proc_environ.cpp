/*
 * Looks up one variable in a process's environment and finds which processes belong to a user, all
 * through files under the given /proc root. Processes can exit between any two calls, so a
 * vanished one counts as absent and not as an error; other failures to read an environment are
 * reported.
 */
#include "utils/proc_environ.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "base/fs.hpp"
#include "base/unique_fd.hpp"

namespace kelvane::utils {

namespace fs = std::filesystem;

namespace {

// Tells process directories from the other names in /proc, such as "self" or "stat": only a
// positive decimal number that fills the whole name passes.
std::optional<pid_t> pid_of_name(std::string_view name) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

Result<std::optional<std::string>> environ_value(pid_t pid, std::string_view name,
                                                 const fs::path& proc_root) {
    const fs::path path = proc_root / std::to_string(pid) / "environ";
    auto opened = base::open_fd(path, O_RDONLY);
    if (!opened) {
        if (opened.error() == ENOENT || opened.error() == ESRCH) return std::nullopt;
        return Unexpected(KelvaneError::file_system(
            path, "Failed to read process environment: " + base::errno_text(opened.error())));
    }
    std::string text;
    char buf[16384];
    // Reads until end of file because one read may return only part of the content. Short reads
    // can carry the last append past the limit, hence the resize afterwards.
    while (text.size() < kMaxEnviron) {
        const ssize_t n = ::read(opened->get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // The process can exit after its file was opened; the read then fails with ESRCH.
            if (errno == ESRCH) return std::nullopt;
            return Unexpected(KelvaneError::file_system(
                path, "Failed to read process environment: " + base::errno_text(errno)));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (text.size() > kMaxEnviron) text.resize(kMaxEnviron);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view entry(text.data() + at, end - at);
        // Requiring '=' right after the name keeps a lookup of "PATH" from matching "PATHEXT=x".
        // "PATH=" matches and gives an empty string, which differs from nullopt.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return std::optional<std::string>(std::string(entry.substr(name.size() + 1)));
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::vector<pid_t> processes_of_user(uid_t uid, const fs::path& proc_root) {
    struct Closer {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> dir(::opendir(proc_root.c_str()));
    std::vector<pid_t> out;
    if (!dir) return out;
    const int dir_fd = ::dirfd(dir.get());
    while (const dirent* e = ::readdir(dir.get())) {
        const auto pid = pid_of_name(e->d_name);
        if (!pid) continue;
        struct stat st {};
        // Looks the name up relative to the open directory. A process that ended since readdir
        // fails here and is skipped.
        if (::fstatat(dir_fd, e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (st.st_uid == uid) out.push_back(*pid);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Pids of zero or below are refused before a path is built from them.
std::optional<uid_t> process_user(pid_t pid, const fs::path& proc_root) {
    struct stat st {};
    if (pid <= 0 || ::stat((proc_root / std::to_string(pid)).c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    return st.st_uid;
}

}  // namespace kelvane::utils
