// The application on GTK: a GtkApplication with our identifier, the one window, the dialogs,
// the opener, the events, and the asynchronous runtime the shell's tasks run on.
//
//   kelvane::async::Runtime runtime;
//   GtkShellApp app(std::move(context), runtime, hooks);
//   int status = app.run();   // returns when the main loop ends (rarely: see process_exit.hpp)
//
// Single instance: the application registers its identifier on the D-Bus session bus. A later
// launch finds the first one there, hands over (the first instance runs `on_second_instance`)
// and its run() returns 0. Without a session bus every launch runs on its own, unguarded.
//
// Start-up order in the first instance: `setup` on the main thread (an error ends run() with the
// error, before the main loop), then the window is built and shown. The window's close button
// calls `on_close_requested`; the window stays.
//
// Thread-safety: the App members may be called from any thread. run() on the main thread only,
// once.
#pragma once

#include "base/async/runtime.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/dialogs.hpp"
#include "shell/opener.hpp"
#include "shell/result.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tovira::shell {

class GtkShellWindow;
class GtkShellApp;

struct ShellHooks {
    // The set-up hook: main thread, once, before the window and the main loop.
    std::function<Result<void>(GtkShellApp&)> setup;
    // The application's own commands for the bridge.
    CommandDispatcher dispatch;
    // A click on a window's close button (main loop).
    std::function<void(GtkShellApp&, Window&)> on_close_requested;
    // A later launch handed over (main loop).
    std::function<void(GtkShellApp&)> on_second_instance;
};

struct ShellOptions {
    Launcher launcher = system_launcher();
    bool page_console_messages = false;
};

class GtkShellApp final : public App {
public:
    GtkShellApp(AppContext context, kelvane::async::Runtime& runtime, ShellHooks hooks,
                ShellOptions options = {});
    ~GtkShellApp() override;
    GtkShellApp(const GtkShellApp&) = delete;
    GtkShellApp& operator=(const GtkShellApp&) = delete;

    // Runs the application; the error is the toolkit's or the set-up hook's.
    Result<int> run();

    const AppContext& context() const { return context_; }

    EventEmitter& events() override { return events_; }
    DialogService& dialogs() override { return dialogs_; }
    Opener& opener() override { return opener_; }
    Clock& clock() override { return clock_; }
    Window* window(std::string_view label) override;
    kelvane::async::Executor executor() override { return runtime_.executor(); }
    kelvane::async::TaskGroup& tasks() override { return tasks_; }
    void restart() override;
    // Ends the main loop (run() then returns 0); from the main loop.
    void quit();

private:
    class WindowEvents final : public EventEmitter {
    public:
        explicit WindowEvents(GtkShellApp& app) : app_(app) {}
        void emit(std::string_view event, std::string_view payload_json) override;

    private:
        GtkShellApp& app_;
    };

    class RuntimeClock final : public Clock {
    public:
        kelvane::async::awaitable<void> sleep(std::chrono::milliseconds duration) override;
    };

    static void on_startup(GApplication*, gpointer self);
    static void on_activate(GApplication*, gpointer self);

    AppContext context_;
    kelvane::async::Runtime& runtime_;
    kelvane::async::TaskGroup tasks_;
    ShellHooks hooks_;
    ShellOptions options_;
    AllowListOpener opener_;
    CommandBridge bridge_;
    GtkDialogService dialogs_;
    WindowEvents events_{*this};
    RuntimeClock clock_;
    GtkApplication* application_ = nullptr;
    std::unique_ptr<GtkShellWindow> window_;
    std::atomic<GtkShellWindow*> published_window_ = nullptr;  // for other threads
    std::string setup_error_;
    Result<std::filesystem::path> executable_;  // captured at start
    bool activated_ = false;                    // main loop only
};

}  // namespace tovira::shell
