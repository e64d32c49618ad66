// Runs a short-lived program to its end and hands back its exit status and what it printed: the
// way the shell drives command-line clients such as `systemctl`.
//
//   auto out = co_await run_command("/usr/bin/systemctl", {"--user", "daemon-reload"});
//   if (!out) return out.error();   // why it could not run: "No such file or directory"
//   if (!out->status.exited() || ...) ...             // see describe_failure
//
// The program runs by argv through utils::spawn: never through a shell, stdin /dev/null, its own
// process group, this program's environment. Standard output and standard error are read apart,
// concurrently (a chatty child never blocks on a full pipe); each keeps its first 64 KiB and the
// rest is read and dropped.
//
// Cancellation: the reads and the wait honour the awaiting task's cancellation; a cancelled run
// kills the child's process group and reaps the child. Call from a task on a strand.
#pragma once

#include "base/async/awaitable.hpp"
#include "error/error.hpp"
#include "shell/result.hpp"
#include "utils/process.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tovira {

struct CommandOutput {
    kelvane::utils::ExitStatus status;
    std::string out;
    std::string err;

    bool succeeded() const {
        return status == kelvane::utils::ExitStatus(kelvane::utils::Exited{0});
    }
};

kelvane::async::awaitable<shell::Result<CommandOutput>> run_command(std::filesystem::path program,
                                                                    std::vector<std::string> args);

// Why a finished command failed, as a user reads it: its standard error, trimmed, or when that is
// empty "`{command}` {status}", e.g. "`systemctl --user stop x.service` exited with code 5".
std::string describe_failure(const CommandOutput& output, std::string_view command);

// `s` without leading and trailing ASCII whitespace.
std::string_view trim(std::string_view s);

}  // namespace tovira
