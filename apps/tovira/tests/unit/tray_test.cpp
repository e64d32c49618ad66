/*
 * Checks the tray's menu per service mode, the error for a missing tray library, and the dialogs
 * and installer calls behind each menu action. The actions reach the service only through a
 * TrayOperations struct of functions, which FakeInstaller fills with coroutines that log their
 * name and return a preset outcome. A test queues the dialog answers first, runs the action to its
 * end and then compares the order of calls, the dialog texts and the number of restarts.
 */
#include "app/tray.hpp"

#include "support/fake_app.hpp"

#include <gtest/gtest.h>

namespace tovira {
namespace {

using kelvane::async::awaitable;
using shell::DialogAnswer;
using shell::MenuEntry;
using Lines = std::vector<std::string>;

// Flattens a menu to one string per entry, so that a mismatch prints readably. A disabled entry
// gets "|disabled" and the quitting entry "|quit": the last row is "quit|Quit|quit", made of its
// id, label and kind.
std::vector<std::string> rows(const std::vector<MenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) {
        if (e.kind == MenuEntry::Kind::Separator) {
            out.push_back("---");
        } else {
            out.push_back(e.id + "|" + e.label + (e.enabled ? "" : "|disabled") +
                          (e.kind == MenuEntry::Kind::Quit ? "|quit" : ""));
        }
    }
    return out;
}

TEST(Tray, TheMenuOffersWhatFitsTheMode) {
    // The mode line is disabled since it only informs. Embedded mode offers to install a service;
    // external mode offers to control or remove the one that is there.
    EXPECT_EQ(rows(menu_model(ServiceMode::Embedded)),
              (Lines{"mode_indicator|Mode: Embedded ⚡|disabled", "---",
                     "install_service|Install as Service", "---", "show_window|Show Window", "---",
                     "quit|Quit|quit"}));
    EXPECT_EQ(
        rows(menu_model(ServiceMode::External)),
        (Lines{"mode_indicator|Mode: External 🔗|disabled", "---", "start_service|Start Service",
               "stop_service|Stop Service", "uninstall_service|Uninstall Service", "---",
               "show_window|Show Window", "---", "quit|Quit|quit"}));
    EXPECT_EQ(tray_tooltip(ServiceMode::Embedded), "Tovira - embedded mode");
    EXPECT_EQ(tray_tooltip(ServiceMode::External), "Tovira - external mode");
}

TEST(Tray, WithoutTheLibraryTheTrayCannotBeBuilt) {
    // Neither library name exists, so loading has to fail on any machine. The error lists the
    // names in the order they were given.
    shell::TraySettings settings{"com.rbq.tovira",
                                 "Tovira - embedded mode",
                                 "/nonexistent",
                                 {"libnot-there-1.so.1", "libnot-there-2.so.1"}};
    auto tray = shell::TrayIcon::create(settings, menu_model(ServiceMode::Embedded), {}, {});
    ASSERT_FALSE(tray.has_value());
    EXPECT_EQ(tray.error(),
              "Failed to load the tray library (tried libnot-there-1.so.1, libnot-there-2.so.1)");
}

// Records every installer call; each operation answers from its field.
struct FakeInstaller {
    // The functions capture this object, so it has to outlive the operations it hands out.
    TrayOperations ops() {
        TrayOperations o;
        o.setup_daemon_service = [this](shell::App&) -> awaitable<Outcome> {
            calls.push_back("setup");
            co_return setup;
        };
        o.start_daemon_service = [this]() -> awaitable<Outcome> {
            calls.push_back("start");
            co_return start;
        };
        o.stop_daemon_service = [this]() -> awaitable<Outcome> {
            calls.push_back("stop");
            co_return stop;
        };
        o.uninstall_daemon_service = [this]() -> awaitable<Outcome> {
            calls.push_back("uninstall");
            co_return uninstall;
        };
        // Two steps: the first call releases the embedded back end and returns a function that
        // brings it back. Whether that second function is called shows up as "resume embedded" in
        // the log.
        o.release_embedded = [this]() -> awaitable<std::function<awaitable<void>()>> {
            calls.push_back("release embedded");
            co_return [this]() -> awaitable<void> {
                calls.push_back("resume embedded");
                co_return;
            };
        };
        return o;
    }
    // An Outcome left at its default counts as success; a test assigns std::unexpected to make
    // that one operation fail.
    Outcome setup, start, stop, uninstall;
    Lines calls;
};

Lines dialogs(test::FakeApp& app) {
    Lines out;
    for (const auto& d : app.dialogs_.shown) out.push_back(d.title + ": " + d.message);
    return out;
}

struct TrayActionTest : ::testing::Test {
    kelvane::async::Runtime runtime{2};
    test::FakeApp app{runtime};
    FakeInstaller installer;
};

TEST_F(TrayActionTest, NoToAnyConfirmationChangesNothing) {
    // start_service is not in the list because it asks for no confirmation.
    for (auto action : {install_service, stop_service, uninstall_service}) {
        app.dialogs_.answers = {DialogAnswer::No};
        runtime.block_on(action(app, installer.ops()));
    }
    EXPECT_TRUE(installer.calls.empty());
    // One dialog per action is the question itself, so a refusal is not followed by a result
    // message.
    EXPECT_EQ(app.dialogs_.shown.size(), 3u);
    EXPECT_EQ(app.restarts, 0);
}

TEST_F(TrayActionTest, InstallStopsTheEmbeddedBackEndAndRestartsOnSuccess) {
    app.dialogs_.answers = {DialogAnswer::Yes, DialogAnswer::Ok};
    runtime.block_on(install_service(app, installer.ops()));
    // The embedded back end is released before the service is set up. No resume follows a success,
    // because the application restarts into the other mode.
    EXPECT_EQ(installer.calls, (Lines{"release embedded", "setup"}));
    EXPECT_EQ(dialogs(app),
              (Lines{"Install Service: Install Kelvane as a system service?\n\nThis will allow "
                     "Kelvane to run automatically at login and continue running even when this "
                     "app is closed.",
                     "Installation Complete: Kelvane service installed and started "
                     "successfully!\n\nThe application will now restart to switch to external "
                     "service mode."}));
    EXPECT_EQ(app.restarts, 1);
}

TEST_F(TrayActionTest, AFailedInstallResumesTheEmbeddedBackEndAndSaysWhy) {
    installer.setup = std::unexpected(std::string("Failed to detect service manager: x"));
    app.dialogs_.answers = {DialogAnswer::Yes, DialogAnswer::Ok};
    runtime.block_on(install_service(app, installer.ops()));
    // The resume comes after the failed setup, so the user is left with a working embedded back
    // end and no restart.
    EXPECT_EQ(installer.calls, (Lines{"release embedded", "setup", "resume embedded"}));
    EXPECT_EQ(dialogs(app).back(),
              "Installation Failed: Failed to install service: Failed to detect service manager: "
              "x\n\nPlease check the logs for more details.");
    EXPECT_EQ(app.dialogs_.shown.back().kind, shell::DialogKind::Error);
    EXPECT_EQ(app.restarts, 0);
}

TEST_F(TrayActionTest, StartStopAndUninstallReportTheInstallersOwnText) {
    // This failure stays in place for the stop action and for the stop that uninstalling performs
    // first.
    installer.stop = std::unexpected(std::string("Failed to stop service: unit not loaded"));
    app.dialogs_.answers = {DialogAnswer::Ok,                      // start: success
                            DialogAnswer::Yes, DialogAnswer::Ok,   // stop: fails
                            DialogAnswer::Yes, DialogAnswer::Ok};  // uninstall: stop fails, goes on
    runtime.block_on(start_service(app, installer.ops()));
    runtime.block_on(stop_service(app, installer.ops()));
    runtime.block_on(uninstall_service(app, installer.ops()));
    // The second "stop" belongs to the uninstall, which carries on to "uninstall" despite the
    // error.
    EXPECT_EQ(installer.calls, (Lines{"start", "stop", "stop", "uninstall"}));
    // "Failed to stop service" appears twice in one message: once from the tray action and once
    // from the installer's own text, which is passed on unchanged. The stop that fails during the
    // uninstall gets no dialog.
    EXPECT_EQ(dialogs(app),
              (Lines{"Success: Kelvane service started successfully!",
                     "Stop Service: Stop Kelvane service?\n\nAll managed services will be stopped.",
                     "Stop Failed: Failed to stop service: Failed to stop service: unit not loaded",
                     "Uninstall Service: Uninstall Kelvane service?\n\nThis will stop and remove "
                     "the service from your system.",
                     "Success: Kelvane service uninstalled successfully!"}));
}

}  // namespace
}  // namespace tovira
