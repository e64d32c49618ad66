// Binary launch: a binary service's program started from its unpacked tree, with its output
// going to a log relay.
//
//   KV_TRY(BinaryLaunch launch, prepare_binary_launch(service, tree, data_dir));
//   KV_TRY(LaunchedBinary run, spawn_binary(service, launch, relay_program(""), reapers));
//   reapers.spawn(reap_child(std::move(run.service)), "service reaper");
//
// `prepare_binary_launch` checks the program and makes the working directory: the service's
// `binary` must be a relative path without ".." whose real path (links followed) lies inside the
// tree's real path (else KelvaneError::FileSystem "Binary '{binary}' not found" at tree/binary);
// the program gets its execute bits; <data>/services/<name>/ is made 0700 and becomes the working
// directory, with `stdout.log` and `stderr.log` in it. The program runs with the manifest's
// arguments and environment (added to this program's), stdin /dev/null, in a process group of
// its own that it leads.
//
// `spawn_binary` makes two pipes, spawns the relay (`kelvane-logrelay stdout.log stderr.log`,
// reading them as its stdin and stdout, in its own group) and then the service, whose stdout and
// stderr are the pipes' write ends. Every pipe end of ours is closed before it returns: the
// relay sees end of file once the service (and what it started) is gone, and this program holds
// nothing of the service's output. The relay is handed to `reapers` at once; the service's
// ChildProcess is returned with its ProcessInfo, for the caller to record and then reap.
// Failures: KelvaneError::Service "Failed to start log relay: {e}", "Failed to spawn process:
// {e}" ({e} is the system's text for I/O errors). Log events (target
// "kelvane::reconciler::controller"): DEBUG "Spawning process: cd "{dir}" && "{program}"
// "{arg}"..." (each part double-quoted with escapes), INFO "Started binary service '{name}' with
// PID {pid}".
//
// Synchronous (a spawn returns at once); safe from any thread.
#pragma once

#include <filesystem>

#include "base/async/awaitable.hpp"
#include "base/async/task.hpp"
#include "error/error.hpp"
#include "manifest/service.hpp"
#include "reconciler/types.hpp"
#include "utils/process.hpp"

namespace kelvane::reconciler {

struct BinaryLaunch {
    utils::SpawnOptions options;  // the service's program, arguments, environment, directory
    std::filesystem::path stdout_path;
    std::filesystem::path stderr_path;
};

struct LaunchedBinary {
    utils::ChildProcess service;
    ProcessInfo info;
};

// `service` must be a binary service with a `binary`.
Result<BinaryLaunch> prepare_binary_launch(const manifest::Service& service,
                                           const std::filesystem::path& tree,
                                           const std::filesystem::path& data_dir);

Result<LaunchedBinary> spawn_binary(const manifest::Service& service, const BinaryLaunch& launch,
                                    const std::filesystem::path& relay_program,
                                    async::TaskGroup& reapers);

// `configured` when given, else "kelvane-logrelay" beside this program's executable.
std::filesystem::path relay_program(const std::filesystem::path& configured);

// Waits for the child and drops its status: a service's exit is seen by the next checks of its
// process, not here.
async::awaitable<void> reap_child(utils::ChildProcess child);

}  // namespace kelvane::reconciler
