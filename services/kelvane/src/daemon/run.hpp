// daemon/run: `kelvane run`, the orchestrator and its REST API as one long-running process, built
// and started as the desktop shell's embedded mode does.
//
//   async::Runtime runtime;
//   int status = daemon::run(runtime, options);   // from main: blocks until shut down
//
// Start-up, in this order; each failure is one line "kelvane: ..." on stderr and a non-zero
// status, with the steps after it not taken:
//   1. SIGINT and SIGTERM are caught from here on (a signal during start-up is acted on once the
//      start-up is complete).
//   2. With the API: bind 127.0.0.1:<port>, before anything else, so a second Kelvane on the same
//      port leaves at once without touching the data directory.
//   3. Lock the data directory (daemon/data_lock): one orchestrator per data directory, also
//      without the API.
//   4. Build the orchestrator with the default settings.
//   5. Serve the API (its start line names the bound port).
//   6. With --manifest, load it from its URL or file, before the start, so that the first
//      reconciliation cycle (due at once) starts its services.
//   7. Start the orchestrator.
// A failure in step 6 or 7 shuts the orchestrator and the API down as below (a failed start is
// stopped again so that nothing it began runs on) and the status is non-zero.
// Then it waits for SIGINT or SIGTERM and shuts down: INFO line naming the signal, stop the
// orchestrator (every service it runs is stopped; a failure is logged), tell the API server to
// stop and wait for its drain, shut the controller's own tasks down, drop the orchestrator (its
// database closes; a WARN line says so if something still holds it), release the lock, status 0.
// Further signals during the shutdown are caught and change nothing.
//
// Logs go through base/log (target kelvane::daemon::run); the "kelvane: ..." failure lines are
// written to stderr directly, so no log level hides them.
#pragma once

#include "base/async/runtime.hpp"
#include "daemon/command_line.hpp"

namespace kelvane::daemon {

// The process's exit status: 0 after a shutdown by signal, 1 when start-up failed.
int run(async::Runtime& runtime, const RunOptions& options);

}  // namespace kelvane::daemon
