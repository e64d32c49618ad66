/*
 * Shows a message dialog on the main loop and hands its answer back to the waiting coroutine. show
 * makes a one-shot channel and posts open_dialog with the sending end; the "response" handler
 * sends the answer, and show resumes with it. The sender belongs to the signal connection, so it
 * goes away with the dialog whether or not anyone answered.
 */
#include "shell/dialogs.hpp"

#include "base/async/oneshot.hpp"
#include "shell/main_loop.hpp"

#include <memory>

namespace tovira::shell {

namespace {

using AnswerSender = kelvane::async::OneShotSender<DialogAnswer>;

GtkMessageType message_type(DialogKind kind) {
    switch (kind) {
        case DialogKind::Info:
            return GTK_MESSAGE_INFO;
        case DialogKind::Warning:
            return GTK_MESSAGE_WARNING;
        case DialogKind::Error:
            return GTK_MESSAGE_ERROR;
    }
    return GTK_MESSAGE_OTHER;
}

DialogAnswer answer_of(gint response) {
    switch (response) {
        case GTK_RESPONSE_OK:
            return DialogAnswer::Ok;
        case GTK_RESPONSE_YES:
            return DialogAnswer::Yes;
        case GTK_RESPONSE_NO:
            return DialogAnswer::No;
        // Closing the window gives GTK_RESPONSE_DELETE_EVENT, which lands here.
        default:
            return DialogAnswer::Closed;
    }
}

// A response does not close a GtkDialog by itself, so it is destroyed here, which also releases
// the handler and its sender.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
    static_cast<AnswerSender*>(data)->send(answer_of(response));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_sender(gpointer data, GClosure*) { delete static_cast<AnswerSender*>(data); }

void open_dialog(GtkWindow* parent, const MessageDialog& spec, AnswerSender sender) {
    // The text goes through "%s" because the argument is a printf format: a message such as "50%
    // done" would otherwise be misread.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(spec.kind),
        spec.buttons == DialogButtons::YesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s",
        spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
    // Ownership passes to the connection; GLib calls free_sender when the closure is finalised, so
    // nothing else may delete it.
    auto* owned = std::make_unique<AnswerSender>(std::move(sender)).release();
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), owned, free_sender,
                          GConnectFlags{});
    gtk_widget_show_all(dialog);
}

}  // namespace

kelvane::async::awaitable<DialogAnswer> GtkDialogService::show(MessageDialog dialog) {
    auto [sender, receiver] = kelvane::async::make_oneshot<DialogAnswer>();
    // Captures this, so the service must still exist when the main loop runs the call; the parent
    // window is looked up only then.
    std::move_only_function<void()> open = [this, dialog = std::move(dialog),
                                            sender = std::move(sender)]() mutable {
        open_dialog(parent_ ? parent_() : nullptr, dialog, std::move(sender));
    };
    post_to_main_loop(std::move(open));
    // A dialog destroyed without a response (the main loop ended) drops the sender.
    auto answer = co_await receiver.recv();
    co_return answer.value_or(DialogAnswer::Closed);
}

}  // namespace tovira::shell
