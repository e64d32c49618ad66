// The update check, once per start: ask the release endpoint for a newer version, ask the user,
// download and install it while reporting progress, then restart into it.
//
//   app.tasks().spawn(updater::check_for_updates(app, false, shell::std_console(), config), ...);
//
// Printed (console.out unless marked err):
//   "No updates available"                         nothing newer is offered
//   err "Failed to check for updates: {error}"     the endpoint failed or answered nonsense
//   "Update available: {current} -> {new}", then the dialog "Update Available" (Yes/No):
//   "User declined update"                         No, or the dialog closed
//   "User confirmed update, downloading and installing...", the progress lines of
//   updater/progress.hpp with their "update-download-progress" events,
//   "Update download completed, installing...", then on success
//   "Update installed successfully, preparing to restart...", the dialog "Update Complete",
//   "Restarting application..." and app.restart(); on failure
//   err "Failed to download and install update: {error}" and the dialog "Update Error"; the
//   current version runs on.
// No updater can be built (inactive, no or unreadable key, no allowed endpoint): the check ends
// silently. The automatic check (manual = false) shows no dialog when there is nothing newer or
// the check fails; a manual one tells the user in an information or error dialog. Nothing is
// retried.
//
// `app`, `console` and `config` must outlive the task. Runs on the runtime; curl and the file
// work run on the blocking pool.
#pragma once

#include "base/async/awaitable.hpp"
#include "shell/app.hpp"
#include "shell/config.hpp"
#include "shell/console.hpp"

namespace tovira::updater {

kelvane::async::awaitable<void> check_for_updates(shell::App& app, bool manual,
                                                  shell::Console& console,
                                                  const shell::UpdaterConfig& config);

}  // namespace tovira::updater
