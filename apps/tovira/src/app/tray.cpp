/*
 * Builds the tray's rows and carries out what the user picks. A chosen row's id travels from
 * menu_model to handle_tray_menu_event, which either raises the window or spawns one of four
 * coroutines on the application's task group. Those coroutines share a pattern: ask first where
 * the step is disruptive, await the installer operation, then report its outcome in a dialog. They
 * keep no state between runs; what they need comes in through `app` and `ops`.
 */
#include "app/tray.hpp"

#include "base/async/task.hpp"

namespace tovira {

using shell::DialogAnswer;
using shell::DialogButtons;
using shell::DialogKind;
using shell::MenuEntry;

// The ids given here are matched as plain text in handle_tray_menu_event, so a renamed id has to
// change in both places. External mode yields 9 entries, separators included, and Embedded 7,
// because three service rows shrink to one.
std::vector<MenuEntry> menu_model(ServiceMode mode) {
    const MenuEntry separator{MenuEntry::Kind::Separator, "", "", true};
    std::vector<MenuEntry> menu;
    bool external = mode == ServiceMode::External;
    // The last field is false because this row only shows the mode; its id has no action behind
    // it.
    menu.push_back({MenuEntry::Kind::Item, "mode_indicator",
                    external ? "Mode: External 🔗" : "Mode: Embedded ⚡", false});
    menu.push_back(separator);
    if (external) {
        menu.push_back({MenuEntry::Kind::Item, "start_service", "Start Service", true});
        menu.push_back({MenuEntry::Kind::Item, "stop_service", "Stop Service", true});
        menu.push_back({MenuEntry::Kind::Item, "uninstall_service", "Uninstall Service", true});
    } else {
        menu.push_back({MenuEntry::Kind::Item, "install_service", "Install as Service", true});
    }
    menu.push_back(separator);
    menu.push_back({MenuEntry::Kind::Item, "show_window", "Show Window", true});
    menu.push_back(separator);
    // This row is told apart by its kind: handle_tray_menu_event has no case for the id "quit".
    menu.push_back({MenuEntry::Kind::Quit, "quit", "Quit", true});
    return menu;
}

std::string tray_tooltip(ServiceMode mode) {
    return "Tovira - " + std::string(to_text(mode)) + " mode";
}

namespace {

// True only for Yes; No and a dialog closed without a button both give false, so the callers then
// leave everything as it is.
kelvane::async::awaitable<bool> confirm(shell::App& app, DialogKind kind, std::string title,
                                        std::string message) {
    // The dialog is a named variable and not a braced temporary inside the co_await, for the g++
    // 12 reason given in shell/app.hpp.
    shell::MessageDialog ask{kind, DialogButtons::YesNo, std::move(title), std::move(message)};
    co_return co_await app.dialogs().show(std::move(ask)) == DialogAnswer::Yes;
}

kelvane::async::awaitable<void> tell(shell::App& app, DialogKind kind, std::string title,
                                     std::string message) {
    shell::MessageDialog note{kind, DialogButtons::Ok, std::move(title), std::move(message)};
    co_await app.dialogs().show(std::move(note));
}

}  // namespace

kelvane::async::awaitable<void> install_service(shell::App& app, TrayOperations ops) {
    if (!co_await confirm(app, DialogKind::Info, "Install Service",
                          "Install Kelvane as a system service?\n\nThis will allow Kelvane to run "
                          "automatically at login and continue running even when this app is "
                          "closed.")) {
        co_return;
    }
    // Stays empty when `ops` has no release_embedded, which is why it is tested before the call
    // below.
    std::function<kelvane::async::awaitable<void>()> resume;
    // The embedded back end has to be released before the set-up starts, or it could answer the
    // health wait in place of the new service.
    if (ops.release_embedded) resume = co_await ops.release_embedded();
    auto installed = co_await ops.setup_daemon_service(app);
    if (!installed) {
        // Resuming comes before the error dialog, so the embedded back end does not stay down
        // until the user answers it.
        if (resume) co_await resume();
        co_await tell(app, DialogKind::Error, "Installation Failed",
                      "Failed to install service: " + installed.error() +
                          "\n\nPlease check the logs for more details.");
        co_return;
    }
    co_await tell(app, DialogKind::Info, "Installation Complete",
                  "Kelvane service installed and started successfully!\n\nThe application will "
                  "now restart to switch to external service mode.");
    // Runs only after the user has dealt with the dialog. `resume` is not called on this path: the
    // restarted application chooses its mode anew.
    app.restart();
}

kelvane::async::awaitable<void> start_service(shell::App& app, TrayOperations ops) {
    // Starting asks for no confirmation. `started` belongs to the whole if statement, so the else
    // branch can still read its error.
    if (auto started = co_await ops.start_daemon_service(); started) {
        co_await tell(app, DialogKind::Info, "Success", "Kelvane service started successfully!");
    } else {
        co_await tell(app, DialogKind::Error, "Start Failed",
                      "Failed to start service: " + started.error());
    }
}

kelvane::async::awaitable<void> stop_service(shell::App& app, TrayOperations ops) {
    if (!co_await confirm(app, DialogKind::Warning, "Stop Service",
                          "Stop Kelvane service?\n\nAll managed services will be stopped.")) {
        co_return;
    }
    if (auto stopped = co_await ops.stop_daemon_service(); stopped) {
        co_await tell(app, DialogKind::Info, "Success", "Kelvane service stopped successfully!");
    } else {
        co_await tell(app, DialogKind::Error, "Stop Failed",
                      "Failed to stop service: " + stopped.error());
    }
}

kelvane::async::awaitable<void> uninstall_service(shell::App& app, TrayOperations ops) {
    if (!co_await confirm(app, DialogKind::Warning, "Uninstall Service",
                          "Uninstall Kelvane service?\n\nThis will stop and remove the service "
                          "from your system.")) {
        co_return;
    }
    // A service that is not running cannot be stopped; it is removed all the same.
    (void)co_await ops.stop_daemon_service();
    // Only the removal's result decides which dialog appears; the result of the stop before it is
    // dropped.
    if (auto removed = co_await ops.uninstall_daemon_service(); removed) {
        co_await tell(app, DialogKind::Info, "Success",
                      "Kelvane service uninstalled successfully!");
    } else {
        co_await tell(app, DialogKind::Error, "Uninstall Failed",
                      "Failed to uninstall service: " + removed.error());
    }
}

void handle_tray_menu_event(shell::App& app, std::string_view id, const TrayOperations& ops) {
    if (id == "show_window") {
        // Without a window labelled "main" the choice does nothing.
        if (shell::Window* window = app.window("main")) {
            window->show();
            window->focus();
        }
        return;
    }
    using Action = kelvane::async::awaitable<void> (*)(shell::App&, TrayOperations);
    // The four actions share one signature, so a plain function pointer can hold any of them. Ids
    // such as "mode_indicator" end up as nullptr and are ignored.
    Action action = id == "install_service"     ? install_service
                    : id == "start_service"     ? start_service
                    : id == "stop_service"      ? stop_service
                    : id == "uninstall_service" ? uninstall_service
                                                : nullptr;
    // `ops` is passed by value, so the coroutine keeps its own copy and does not depend on the
    // caller's reference after this function returns. `app` is passed by reference and must
    // outlive the task.
    if (action) app.tasks().spawn(action(app, ops), std::string(id));
}

}  // namespace tovira
