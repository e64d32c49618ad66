// Process environments and owners, read from /proc: what lets this program recognise a process
// it started by a variable it put in that process's environment.
//
//   for (pid_t pid : utils::processes_of_user(::geteuid())) {
//       KV_TRY(auto tag, utils::environ_value(pid, "KELVANE_INSTANCE_ID"));
//       if (tag) ...
//   }
//
// `environ_value` reads /proc/<pid>/environ, the environment the process was started with (a
// process may rewrite its own copy in memory; the kernel shows that copy). The file is readable
// only for processes of our own user (or with privilege), so a value found there also shows that
// the process may be signalled by us. Gives the value of the first entry named `name`, nullopt
// when the process has no such entry, has exited or is a zombie (whose environment is empty);
// an environment larger than `kMaxEnviron` is read to that size only. Errors: FileSystem
// "Failed to read process environment: {e}" (EACCES for another user's process).
//
// `processes_of_user` (and `process_user` for one pid) lists the pids whose /proc/<pid> directory
// belongs to `uid` (the process's effective user), ascending; processes that vanish during the
// listing are skipped. A /proc that cannot be listed gives an empty list: the callers' question
// then has no answer to act on.
//
// Every function takes the /proc root last, as utils/proc_tables does, so tests can use fixture
// trees. Synchronous short reads; no state; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "utils/proc_tables.hpp"

namespace kelvane::utils {

inline constexpr std::size_t kMaxEnviron = 1 << 20;

Result<std::optional<std::string>> environ_value(
    pid_t pid, std::string_view name, const std::filesystem::path& proc_root = default_proc_root());

std::vector<pid_t> processes_of_user(uid_t uid,
                                     const std::filesystem::path& proc_root = default_proc_root());

// The owner of /proc/<pid> (the process's effective user); nullopt when it does not exist.
std::optional<uid_t> process_user(pid_t pid,
                                  const std::filesystem::path& proc_root = default_proc_root());

}  // namespace kelvane::utils
