// The desktop application: `run` assembles it on our GTK layer (shell/) and hands the main
// thread to the GTK main loop. main() calls it and nothing else; the command line is not read.
//
// In order: the log collector (standard error; in debug builds the development inspector too),
// the application context built on a thread with an 8 MiB stack, the runtime, the application
// with its set-up hook, its command dispatcher and its window-event callbacks, then the main
// loop. A failure to build or run the application ends the process with status 101:
// "unable to create thread with 8MiB stack: {e}", "the generated application context failed
// during creation: {e}" or "error while running tovira application: {e}".
//
// Callbacks: handle_second_instance shows, focuses and un-minimises the window "main";
#pragma once

#include "app/shared_states.hpp"
#include "shell/app.hpp"

#include <optional>
#include <string_view>

namespace tovira {

void run();

void handle_second_instance(shell::App& app);
// A close request starts its own confirm_exit and leaves the window open; the shell passes on
// no other window event (resizing, moving, focus start nothing).
void handle_window_event(shell::App& app, shell::Window& window, shell::WindowEvent event,
                         const SharedStates& states);

}  // namespace tovira
