// The application's window: a GtkApplicationWindow holding one WebKitWebView that shows the
// embedded web interface from tovira://localhost/.
//
// What the view is allowed:
// - pages come only from our scheme (assets.hpp); the main frame never navigates elsewhere: a
//   link or window.open to another origin is handed to the opener (opener.hpp), which opens
//   only mailto:, tel:, http: and https: URLs, and the view stays where it was;
// - the bridge script (bridge.hpp) is injected into the main frame of our own pages only, and
//   its messages go to the CommandBridge, whose answer resolves the page's promise;
// - a download (a blob the page offers, say) is saved in the user's downloads folder under a
//   name that overwrites nothing (downloads.hpp).
//
// The window's close button never closes it: every close request is handed to
// `on_close_requested` (on the main loop) and the window stays.
//
// Thread-safety: construct and destroy on the main loop. The Window requests and `emit` may be
// called from any thread; they hop onto the main loop. Bridge calls run on the runtime.
#pragma once

#include "base/async/awaitable.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/config.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace tovira::shell {

inline constexpr std::string_view kAssetScheme = "tovira";
inline constexpr std::string_view kAssetOrigin = "tovira://localhost";

struct WindowDeps {
    const AssetIndex& assets;
    CommandBridge& bridge;
    Opener& opener;
    kelvane::async::TaskGroup& tasks;          // owns the bridge calls
    std::function<void()> on_close_requested;  // main loop
    bool page_console_messages =
        false;  // the page's console messages (WebKit writes them to stderr)
};

class GtkShellWindow final : public Window {
public:
    // Registers our scheme on the default web context (once per process) and builds the window;
    // call show() to map it.
    GtkShellWindow(GtkApplication* app, const WindowConfig& config, WindowDeps deps);
    ~GtkShellWindow() override;
    GtkShellWindow(const GtkShellWindow&) = delete;
    GtkShellWindow& operator=(const GtkShellWindow&) = delete;

    const std::string& label() const override { return label_; }
    void show() override;
    void focus() override;
    void unminimize() override;

    // Hands one event to the page's listeners (events.hpp); dropped while no page is loaded.
    void emit(std::string_view event, std::string_view payload_json);

    // Main loop only; nullptr once GTK has destroyed the window.
    GtkWindow* gtk_window() const { return window_; }

private:
    struct Alive;  // shared with callbacks that may outlive this object

    void build(GtkApplication* app, const WindowConfig& config);
    void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void hand_to_opener(const std::string& uri);

    static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);

    std::string label_;
    WindowDeps deps_;
    std::shared_ptr<Alive> alive_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    gulong download_handler_ = 0;
};

}  // namespace tovira::shell
