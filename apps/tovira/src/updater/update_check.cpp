/*
 * Leads from a release check, through the user's consent, to a restart into the new version.
 * check_for_updates builds the updater, awaits its check and asks; install then downloads with two
 * callbacks that report progress, and ends in either an error dialog or a restart. The steps form
 * one chain of awaits, so the updater and the update stay alive in coroutine frames while later
 * steps use them.
 */
#include "updater/update_check.hpp"

#include "updater/progress.hpp"
#include "updater/updater.hpp"

#include <functional>
#include <memory>
#include <string>

namespace tovira::updater {

namespace {

using shell::DialogButtons;
using shell::DialogKind;
using shell::MessageDialog;

kelvane::async::awaitable<void> install(shell::App& app, shell::Console& console,
                                        const updater::Updater& updater, updater::Update update) {
    console.out("User confirmed update, downloading and installing...");
    // Shared with the callback: a transfer abandoned with this task may deliver one more chunk.
    auto progress = std::make_shared<updater::DownloadProgress>(console, app.events());
    // Named: a capturing lambda made inside a co_await expression is destroyed twice by g++ 12.
    updater::ChunkCallback on_chunk = [progress](std::uint64_t length,
                                                 std::optional<std::uint64_t> total) {
        progress->on_chunk(length, total);
    };
    std::function<void()> on_downloaded = [&console] {
        console.out("Update download completed, installing...");
    };
    // Both callbacks go in as copies; copies of on_chunk still report to the one DownloadProgress,
    // because they share its pointer.
    auto installed =
        co_await updater.download_and_install(std::move(update), on_chunk, on_downloaded);
    if (!installed) {
        console.err("Failed to download and install update: " + installed.error());
        MessageDialog failed{DialogKind::Error, DialogButtons::Ok, "Update Error",
                             "Failed to install update: " + installed.error()};
        co_await app.dialogs().show(std::move(failed));
        // Leaves without a restart, so the running process carries on.
        co_return;
    }
    console.out("Update installed successfully, preparing to restart...");
    MessageDialog done{DialogKind::Info, DialogButtons::Ok, "Update Complete",
                       "Update downloaded and installed successfully. The application will "
                       "restart to apply the update."};
    // Awaited before the restart, so the application stays up until the dialog is done; its answer
    // is not looked at.
    co_await app.dialogs().show(std::move(done));
    console.out("Restarting application...");
    app.restart();
}

}  // namespace

kelvane::async::awaitable<void> check_for_updates(shell::App& app, bool manual,
                                                  shell::Console& console,
                                                  const shell::UpdaterConfig& config) {
    // The variable shares its name with the namespace. updater::Update further down still
    // compiles, because lookup of a name before :: ignores variables.
    auto updater = updater::Updater::build(config);
    if (!updater) co_return;

    // Three outcomes: an error, a result holding an empty optional, or a result holding an Update,
    // hence the double dereference below.
    auto found = co_await updater->check();
    if (!found) {
        console.err("Failed to check for updates: " + found.error());
        if (manual) {
            MessageDialog failed{DialogKind::Error, DialogButtons::Ok, "Update Check Failed",
                                 "Failed to check for updates: " + found.error()};
            co_await app.dialogs().show(std::move(failed));
        }
        co_return;
    }
    if (!*found) {
        console.out("No updates available");
        if (manual) {
            MessageDialog latest{
                DialogKind::Info, DialogButtons::Ok, "No Updates Available",
                "You are running the latest version (v" + config.current_version + ")."};
            co_await app.dialogs().show(std::move(latest));
        }
        co_return;
    }
    updater::Update update = std::move(**found);
    console.out("Update available: " + update.current_version + " -> " + update.new_version);
    MessageDialog ask{
        DialogKind::Info, DialogButtons::YesNo, "Update Available",
        "Update v" + update.new_version + " is available. Would you like to install it now?"};
    auto answer = co_await app.dialogs().show(std::move(ask));
    // Only Yes installs; closing the dialog counts as declining.
    if (answer != shell::DialogAnswer::Yes) {
        console.out("User declined update");
        co_return;
    }
    // install keeps a reference to *updater, which lives in this coroutine's frame, so it has to
    // be awaited here and not spawned as a task of its own.
    co_await install(app, console, *updater, std::move(update));
}

}  // namespace tovira::updater
