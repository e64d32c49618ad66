// Native message dialogs on GTK. Each `show` opens a non-modal GtkMessageDialog above the
// application's main window; its "response" signal completes the caller's wait. There is no
// nested main loop (no gtk_dialog_run): any number of dialogs may be open, and each answer goes
// to the task that asked, whatever the order of the answers.
//
// Thread-safety: `show` may be awaited from any runtime task. The parent lookup runs on the main
// loop.
#pragma once

#include "shell/app.hpp"

#include <gtk/gtk.h>

#include <functional>

namespace tovira::shell {

class GtkDialogService final : public DialogService {
public:
    // `parent` gives the window the dialogs belong to (or nullptr); called on the main loop.
    explicit GtkDialogService(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

    kelvane::async::awaitable<DialogAnswer> show(MessageDialog dialog) override;

private:
    std::function<GtkWindow*()> parent_;
};

}  // namespace tovira::shell
