// What the desktop shell's logic needs of the desktop: the application, its windows, events to
// the page, native message dialogs, the URL opener and a clock. The GTK implementation lives in
// gtk_app/window/dialogs; tests hand the shell's logic fakes of these interfaces.
//
//   co_await app.clock().sleep(200ms);
//   app.events().emit("service:mode", "\"embedded\"");
//   MessageDialog ask{DialogKind::Warning, DialogButtons::YesNo, "Confirm Exit", "Sure?"};
//   auto answer = co_await app.dialogs().show(std::move(ask));
//   // Name the dialog first: g++ 12 destroys a braced temporary of a co_await twice.
//   if (auto* w = app.window("main")) w->show();
//
// Thread-safety: every member may be called from any thread, the runtime's workers included;
// the GTK implementation hops onto the GTK main loop for the work itself. Nothing here blocks a
// thread: a dialog is awaited, not run in a nested main loop.
#pragma once

#include "base/async/awaitable.hpp"
#include "base/async/task.hpp"
#include "shell/result.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tovira::shell {

// The page's events: a name and a payload that is already JSON text (one JSON string for every
// "service:" event). Sent to every window; a name the page side cannot carry (see
// events.hpp) or a window that is gone drops the event: emitting never fails.
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

enum class DialogKind { Info, Warning, Error };
enum class DialogButtons { Ok, YesNo };
// Closed: the dialog went away without a button (Escape, the window manager's close).
enum class DialogAnswer { Ok, Yes, No, Closed };

struct MessageDialog {
    DialogKind kind = DialogKind::Info;
    DialogButtons buttons = DialogButtons::Ok;
    std::string title;
    std::string message;
};

// Native message dialogs. `show` opens a non-modal dialog and completes when the user answers
// it; several may be open at once and each answers its own caller.
class DialogService {
public:
    virtual ~DialogService() = default;
    virtual kelvane::async::awaitable<DialogAnswer> show(MessageDialog dialog) = 0;
};

// Opens a URL with the system's handler for its scheme (see opener.hpp for what is allowed).
class Opener {
public:
    virtual ~Opener() = default;
    // The error is the text the page's caller receives.
    virtual Result<void> open_url(std::string_view url) = 0;
};

// A top-level window of the application. Requests go to the GTK main loop; they are not waited
// for, and one that cannot be carried out (the window was destroyed) is dropped.
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual void unminimize() = 0;
};

// The window events the shell is told of: only the close button's request (the window stays
// open; what happens is the shell's choice).
enum class WindowEvent { CloseRequested };

class Clock {
public:
    virtual ~Clock() = default;
    virtual kelvane::async::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

// The running application: the one object the shell's tasks hold.
class App {
public:
    virtual ~App() = default;
    virtual EventEmitter& events() = 0;
    virtual DialogService& dialogs() = 0;
    virtual Opener& opener() = 0;
    virtual Clock& clock() = 0;
    // The window with this label, or nullptr.
    virtual Window* window(std::string_view label) = 0;
    // The asynchronous runtime's executor: where the shell spawns its tasks.
    virtual kelvane::async::Executor executor() = 0;
    // The owner of every task the shell spawns (start-up, signal watcher, tray actions, close
    // requests, bridge calls, the API server, the update check): the application cancels and
    // awaits it when its main loop ends.
    virtual kelvane::async::TaskGroup& tasks() = 0;
    // Ends this process and starts the application afresh (restart.hpp), without the graceful
    // shutdown. Returns only when that failed; the failure is printed on standard error.
    virtual void restart() = 0;
};

}  // namespace tovira::shell
