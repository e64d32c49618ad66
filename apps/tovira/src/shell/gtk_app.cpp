#include "shell/gtk_app.hpp"

#include "base/async/time.hpp"
#include "shell/main_loop.hpp"
#include "shell/restart.hpp"
#include "shell/window.hpp"

#include <iostream>

namespace tovira::shell {

GtkShellApp::GtkShellApp(AppContext context, kelvane::async::Runtime& runtime, ShellHooks hooks,
                         ShellOptions options)
    : context_(std::move(context)),
      runtime_(runtime),
      tasks_(runtime.executor()),
      hooks_(std::move(hooks)),
      options_(std::move(options)),
      opener_(options_.launcher),
      bridge_(new_bridge_token(), opener_, hooks_.dispatch),
      dialogs_([this]() -> GtkWindow* { return window_ ? window_->gtk_window() : nullptr; }),
      executable_(current_executable()) {}

GtkShellApp::~GtkShellApp() {
    published_window_ = nullptr;
    window_.reset();
    if (application_) g_object_unref(application_);
}

Result<int> GtkShellApp::run() {
    application_ =
        gtk_application_new(context_.config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    if (!application_) {
        return std::unexpected("cannot create the application " + context_.config.identifier);
    }
    g_signal_connect(application_, "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(application_, "activate", G_CALLBACK(on_activate), this);
    // Registration finds out whether we are the first instance. Without a session bus GIO
    // registers the application as a plain, unguarded one.
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected("cannot register the application: " + message);
    }
    int status = g_application_run(G_APPLICATION(application_), 0, nullptr);
    if (!setup_error_.empty()) return std::unexpected(setup_error_);
    return status;
}

void GtkShellApp::on_startup(GApplication* application, gpointer data) {
    auto& self = *static_cast<GtkShellApp*>(data);
    if (self.hooks_.setup) {
        if (auto ok = self.hooks_.setup(self); !ok) {
            self.setup_error_ = ok.error();
            g_application_quit(application);
            return;
        }
    }
    WindowDeps deps{
        .assets = self.context_.assets,
        .bridge = self.bridge_,
        .opener = self.opener_,
        .tasks = self.tasks_,
        .on_close_requested =
            [&self] {
                if (self.hooks_.on_close_requested && self.window_) {
                    self.hooks_.on_close_requested(self, *self.window_);
                }
            },
        .page_console_messages = self.options_.page_console_messages,
    };
    self.window_ = std::make_unique<GtkShellWindow>(GTK_APPLICATION(application),
                                                    self.context_.config.window, std::move(deps));
    self.published_window_ = self.window_.get();
}

void GtkShellApp::on_activate(GApplication*, gpointer data) {
    auto& self = *static_cast<GtkShellApp*>(data);
    if (!self.window_) return;  // the set-up failed
    // The first activation maps the window; every later one is another launch handing over.
    if (!self.activated_) {
        self.activated_ = true;
        GtkWidget* widget = GTK_WIDGET(self.window_->gtk_window());
        if (widget) gtk_widget_show_all(widget);
        return;
    }
    if (self.hooks_.on_second_instance) self.hooks_.on_second_instance(self);
}

void GtkShellApp::restart() {
    if (!executable_) {
        std::cerr << "Failed to restart: " << executable_.error() << std::endl;
        return;
    }
    // Give up the single-instance name first, so the new process becomes the primary instance
    // instead of handing over to this one.
    GDBusConnection* bus =
        application_ ? g_application_get_dbus_connection(G_APPLICATION(application_)) : nullptr;
    if (bus) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", context_.config.identifier.c_str()), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
    }
    // Only a failed exec comes back; the words go out after it, since a successful one would
    // leave them on the new process's standard error as a failure that did not happen.
    const std::string failure = exec_fresh(*executable_);
    std::cerr << "Failed to restart: " << failure << std::endl;
}

void GtkShellApp::quit() {
    if (application_) g_application_quit(G_APPLICATION(application_));
}

Window* GtkShellApp::window(std::string_view label) {
    GtkShellWindow* w = published_window_.load();
    return w && w->label() == label ? w : nullptr;
}

void GtkShellApp::WindowEvents::emit(std::string_view event, std::string_view payload_json) {
    if (GtkShellWindow* w = app_.published_window_.load()) w->emit(event, payload_json);
}

kelvane::async::awaitable<void> GtkShellApp::RuntimeClock::sleep(
    std::chrono::milliseconds duration) {
    co_await kelvane::async::sleep(duration);
}

}  // namespace tovira::shell
