/*
 * Builds a GTK window around one WebKit view, serves its pages from an asset index and links the
 * page with the rest of the program. A page's call runs from on_script_message through on_message
 * to answer_call in the task group, and the reply comes back over the main loop. Events go the
 * other way: emit turns them into a script that the view runs. The requests that other threads may
 * make are posted to the main loop with a share of alive_, which they test before touching the
 * window. Navigations that may not load here, and new windows, end in hand_to_opener.
 */
#include "shell/window.hpp"

#include "base/async/task.hpp"
#include "base/log.hpp"
#include "shell/downloads.hpp"
#include "shell/events.hpp"
#include "shell/main_loop.hpp"
#include "shell/navigation.hpp"

#include <libsoup/soup.h>

#include <filesystem>
#include <system_error>

namespace tovira::shell {

namespace {

constexpr std::string_view kTarget = "tovira::shell::window";
// The name of the script-message handler the bridge script posts to.
constexpr const char* kBridgeHandler = "tovira";

// WebKit getters may return null, and building a std::string from null is undefined, so null
// becomes the empty string.
std::string to_string(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

// Whether the C++ object still exists: replies and requests that come back from the runtime
// after the window has gone are dropped. Touched on the main loop only.
struct GtkShellWindow::Alive {
    bool alive = true;
};

// The body runs after deps_ and alive_ are set, because build uses deps_ at once. It also
// registers `this` as user data for the signals, so the object has to stay at one address for its
// whole life.
GtkShellWindow::GtkShellWindow(GtkApplication* app, const WindowConfig& config, WindowDeps deps)
    : label_(config.label), deps_(std::move(deps)), alive_(std::make_shared<Alive>()) {
    build(app, config);
}

// The order matters. Clearing the flag first turns requests still queued on the main loop into
// no-ops. Then the handlers are cut, and only then is the widget destroyed, so the "destroy"
// handler does not run on an object that is being torn down. If GTK destroyed the window earlier,
// window_ is already null and that part is skipped.
GtkShellWindow::~GtkShellWindow() {
    alive_->alive = false;
    // The default web context is shared by the process and outlives this window, so its handler
    // has to be removed by id; destroying the widget would leave it connected.
    if (download_handler_) {
        g_signal_handler_disconnect(webkit_web_context_get_default(), download_handler_);
    }
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

void GtkShellWindow::build(GtkApplication* app, const WindowConfig& config) {
    WebKitWebContext* context = webkit_web_context_get_default();
    // One scheme handler per process: the first window's asset index serves every page (there
    // is only ever one window).
    static bool scheme_registered = false;
    // The flag is set before registering, so a second window in the same process skips the whole
    // block and its own asset index is not used for serving.
    if (!scheme_registered) {
        scheme_registered = true;
        // Since deps_.assets is a reference, this is the address of the caller's index and not of
        // a member of this window. The const_cast only satisfies the gpointer parameter;
        // serve_asset casts back to const. The scheme's data() can serve as a C string because it
        // views a whole literal.
        webkit_web_context_register_uri_scheme(context, kAssetScheme.data(), serve_asset,
                                               const_cast<AssetIndex*>(&deps_.assets), nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        // Secure: the pages are a secure context (the asynchronous clipboard needs one).
        webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme.data());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme.data());
    }
    // The id is kept for the destructor, and zero means that nothing is connected.
    download_handler_ =
        g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);

    // The script and the message handler are put on the content manager before the view exists, so
    // the first page loaded already finds both.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = deps_.bridge.page_script();
    // WebKit reads the list up to the null pointer. Pages that do not match the pattern do not get
    // the script.
    const gchar* allow[] = {"tovira://localhost/*", nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    // The manager has taken its own reference, so ours is dropped here.
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                           nullptr);
    // The part after "::" is the signal detail and must equal kBridgeHandler. If only one of the
    // two changes, messages from the page no longer reach on_script_message.
    g_signal_connect(content, "script-message-with-reply-received::tovira",
                     G_CALLBACK(on_script_message), this);

    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);  // the view holds it
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // Script may not open windows without a user gesture; a window.open that does get through
    // arrives at the "create" handler below.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                deps_.page_console_messages);
#ifndef NDEBUG
    // The web inspector is enabled only in builds that keep assertions.
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);
    // window.open asks for a new view, which we never make: its URL goes to the opener instead.
    g_signal_connect(
        view_, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action,
                       gpointer self) -> GtkWidget* {
            // The URL is copied into a string of our own, and a null one becomes empty.
            std::string uri =
                to_string(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
            static_cast<GtkShellWindow*>(self)->hand_to_opener(uri);
            // Null tells WebKit that no view was made, so nothing opens inside the application.
            return nullptr;
        }),
        this);

    window_ = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, config.width, config.height);
    // The window now owns the view, so the view lives no longer than the window and view_ is a
    // borrowed pointer.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    // GTK may destroy the window on its own (the application quits): forget it then.
    g_signal_connect_swapped(window_, "destroy", G_CALLBACK(+[](gpointer self) {
                                 auto* w = static_cast<GtkShellWindow*>(self);
                                 // Both pointers are cleared together because the view goes down
                                 // with its window. Requests that run later test them for null and
                                 // do nothing.
                                 w->window_ = nullptr;
                                 w->view_ = nullptr;
                             }),
                             this);

    std::string start = std::string(kAssetOrigin) + "/" + config.content;
    // Loading starts now, before show maps the window.
    webkit_web_view_load_uri(view_, start.c_str());
}

void GtkShellWindow::show() {
    post_to_main_loop([this, alive = alive_] {
        // The flag must be tested first: window_ is read through `this`, which may be gone by the
        // time the loop runs this. The lambda's own share of alive_ keeps the flag itself
        // readable.
        if (alive->alive && window_) gtk_widget_show_all(GTK_WIDGET(window_));
    });
}

void GtkShellWindow::focus() {
    post_to_main_loop([this, alive = alive_] {
        // The request may come from any thread and carries no input event, so there is no event
        // timestamp to pass on.
        if (alive->alive && window_) gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
    });
}

void GtkShellWindow::unminimize() {
    post_to_main_loop([this, alive = alive_] {
        if (alive->alive && window_) gtk_window_deiconify(window_);
    });
}

// An invalid name is dropped on the calling thread and the caller gets no error. For a valid one
// the script is built before the hop, while both string views still point at live text; the lambda
// then owns the finished script and needs neither view.
void GtkShellWindow::emit(std::string_view event, std::string_view payload_json) {
    if (!valid_event_name(event)) {
        KV_LOG_DEBUG(kTarget, "Dropped an event with the invalid name \"{}\"", event);
        return;
    }
    post_to_main_loop([this, alive = alive_, script = event_dispatch_script(event, payload_json)] {
        // The flag guards the read of view_ as in show, and view_ is null once GTK has destroyed
        // the window.
        if (!alive->alive || !view_) return;
        // A length of -1 means the script ends at its null byte. No callback is passed, so a
        // script that throws in the page goes unnoticed here.
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
}

// --- assets ------------------------------------------------------------------------------------

void GtkShellWindow::serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    // The pointer is the asset index that build registered, not the window, so nothing of the
    // window can be reached from here.
    const auto& assets = *static_cast<const AssetIndex*>(data);
    std::string uri = to_string(webkit_uri_scheme_request_get_uri(request));
    // The handler is called for the whole scheme, whatever the host, so the origin is checked
    // before the path is looked up. Without this, a URI with another host would get the same asset
    // as ours.
    if (!on_asset_origin(uri)) {
        GError* error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such page: %s", uri.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        // The request does not take the error over, so it is freed here.
        g_error_free(error);
        return;
    }
    // Only the path goes to the index. The answer carries its own status, which is passed on
    // below, so a path without an asset is the index's to answer and not an error here.
    AssetResponse asset = assets.resolve(to_string(webkit_uri_scheme_request_get_path(request)));
    // The index lives as long as the process, so the stream reads its bytes in place.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        asset.body.data(), static_cast<gssize>(asset.body.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
    // The response holds its own reference to the stream.
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
    std::string mime(asset.mime_type);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The policy goes out with each asset served, whatever its type or status.
    soup_message_headers_append(headers, "Content-Security-Policy",
                                assets.content_security_policy().c_str());
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// --- bridge ------------------------------------------------------------------------------------

namespace {

// Carries the page's reply handle to the runtime and back; the reply is answered on the main
// loop and released there.
struct PendingReply {
    // Both members are counted references, taken in the constructor and dropped in the destructor.
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    // The signal only lends these objects for the length of the handler. The extra references keep
    // them valid while the command runs.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    // A copy would drop the same references a second time, so sharing goes through shared_ptr.
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

// The call and the reply handle are taken by value, so they live in the coroutine's frame after
// on_message has returned. The bridge is only referenced and must outlive the task.
kelvane::async::awaitable<void> answer_call(CommandBridge& bridge, BridgeCall call,
                                            std::shared_ptr<PendingReply> pending) {
    CommandResult result;
    try {
        result = co_await bridge.handle(std::move(call));
    } catch (const std::exception& e) {
        // Every call is answered: a promise left pending would hang the page's caller.
        result = std::unexpected(std::string("The command failed: ") + e.what());
    }
    // The reply and its context are WebKit's: the last reference goes with the job, on the
    // main loop.
    post_to_main_loop([pending = std::move(pending), text = reply_text(result)] {
        // A result and an error both reach the page as one string made by reply_text, so the page
        // has to tell them apart from the text.
        JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
    });
}

}  // namespace

gboolean GtkShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<GtkShellWindow*>(self)->on_message(value, reply);
    return TRUE;  // answered later, from answer_call
}

void GtkShellWindow::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    BridgeCall call;
    // The page's address is read here, on the main loop, because the command itself runs elsewhere
    // and must not touch the view. It is the address at the time of the call, even if the page
    // changes before the answer.
    call.page_uri = view_ ? to_string(webkit_web_view_get_uri(view_)) : std::string();
    // A message that is not a string leaves call.message unset, but the call still goes to the
    // bridge, so the page gets an answer.
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        call.message = text;
        g_free(text);
    }
    // The references have to be taken before this handler returns, while WebKit's handles are
    // still valid.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    deps_.tasks.spawn(answer_call(deps_.bridge, std::move(call), pending), "bridge call");
}

// --- navigation --------------------------------------------------------------------------------

gboolean GtkShellWindow::on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    return static_cast<GtkShellWindow*>(self)->on_decide_policy(decision, type) ? TRUE : FALSE;
}

// Returns true when the decision has been made here and false to leave it to WebKit. Responses are
// dealt with first, because the cast below is valid only for the navigation and new-window types.
bool GtkShellWindow::on_decide_policy(WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // What the view cannot show (an attachment, a file type it has no viewer for) is saved.
        if (!webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
            webkit_policy_decision_download(decision);
            return true;
        }
        return false;  // WebKit's default: show it
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    std::string uri =
        to_string(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    // Both conditions are needed: a new-window request goes to the opener even if judge_navigation
    // would load its URL.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        judge_navigation(uri) == Navigation::Load) {
        webkit_policy_decision_use(decision);
        return true;
    }
    // Another origin, or a new window: never in this view.
    webkit_policy_decision_ignore(decision);
    hand_to_opener(uri);
    return true;
}

// A refused or failed open is only logged; the page is not told, and its view stays as it is.
void GtkShellWindow::hand_to_opener(const std::string& uri) {
    // The opener decides whether the URL may be opened outside.
    if (auto opened = deps_.opener.open_url(uri); !opened) {
        KV_LOG_WARN(kTarget, "Did not open {}: {}", uri, opened.error());
    }
}

// --- close and downloads -----------------------------------------------------------------------

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    // GTK's default for this event destroys the window, and returning TRUE stops it. Without a
    // callback the request is simply swallowed.
    auto* window = static_cast<GtkShellWindow*>(self);
    if (window->deps_.on_close_requested) window->deps_.on_close_requested();
    return TRUE;  // the window stays
}

void GtkShellWindow::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // These handlers are connected to each download separately and use nothing of the window, so
    // they need no user data and no alive check.
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer) -> gboolean {
                         std::filesystem::path folder = downloads_folder();
                         std::error_code ec;
                         // A failure to create the folder is not reported here; it shows up as a
                         // failed download when the file cannot be written.
                         std::filesystem::create_directories(folder, ec);
                         auto target = download_destination(folder, to_string(suggested));
                         gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
                         webkit_download_set_allow_overwrite(d, FALSE);
                         // WebKit wants a URI, not a path. The conversion gives null when it
                         // fails, and then no destination is set; g_free accepts null.
                         if (uri) webkit_download_set_destination(d, uri);
                         g_free(uri);
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(download, "created-destination",
                     G_CALLBACK(+[](WebKitDownload*, gchar* destination, gpointer) {
                         KV_LOG_INFO(kTarget, "Saving a download to {}", to_string(destination));
                     }),
                     nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer) {
                         KV_LOG_WARN(kTarget, "A download failed: {}",
                                     error ? error->message : "unknown error");
                     }),
                     nullptr);
}

}  // namespace tovira::shell
