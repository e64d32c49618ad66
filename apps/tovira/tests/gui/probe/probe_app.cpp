// tovira_gui_probe: the desktop shell (shell::GtkShellApp) with the probe pages in place of the
// web interface, for the GUI tests (page_test.py, dialogs_test.py). What the application does
// outside the window is replaced by lines on standard output that the tests read:
//
//   ui-origin: tovira://localhost       at start: the origin the API lets read its answers
//   opener: <url>                       a URL the shell handed to the opener (nothing is opened)
//   dialog A: yes|no|closed             the answer to one of the dialogs start_daemon_service_cmd
//                                       opens ("Probe A", "Probe B")
//   PROBE <name> <json>                 a probe page's result (the page's console)
//
// Two of the application's command names are test doubles here: check_service_status emits
// "probe:ping" with the payload "pong" from a runtime task and resolves {"emitted": true};
// start_daemon_service_cmd opens two dialogs from two concurrent tasks and resolves null at
// once.
//
// Environment: TOVIRA_PROBE_ECHO_PORT lets the pages reach http://127.0.0.1:<port> and gives the
// page the port (?echo=<port>); TOVIRA_PROBE_BLOCKED_PORT gives the page a port it may not reach
// (?blocked=<port>); TOVIRA_PROBE_DIALOGS=1 starts the page in its dialog mode
// (?dialogs) instead of running its checks.
#include "api/server.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "shell/config.hpp"
#include "shell/content_policy.hpp"
#include "shell/gtk_app.hpp"
#include "shell/process_exit.hpp"

#include <cstdlib>
#include <expected>
#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace tovira::gui_probe {

namespace pages {
// The generated table of the probe pages (cmake/embed_tree.cmake).
std::span<const shell::EmbeddedFile> files();
}  // namespace pages

namespace {

namespace json = kelvane::json;
using shell::CommandResult;

// Lines come from the main loop and from runtime workers; each is written whole and at once.
void print_line(std::string_view line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << line << std::endl;
}

shell::Result<shell::AppContext> probe_context() {
    shell::AppConfig config = shell::compiled_config();
    std::string query;
    if (const char* port = std::getenv("TOVIRA_PROBE_ECHO_PORT"); port && *port) {
        config.connect_sources.push_back("http://127.0.0.1:" + std::string(port));
        query = "echo=" + std::string(port);
    }
    // A host the pages may not reach: only the page learns of it, the policy does not.
    if (const char* port = std::getenv("TOVIRA_PROBE_BLOCKED_PORT"); port && *port) {
        query += (query.empty() ? "" : "&") + std::string("blocked=") + port;
    }
    if (const char* dialogs = std::getenv("TOVIRA_PROBE_DIALOGS"); dialogs && *dialogs == '1') {
        query = "dialogs";
    }
    if (!query.empty()) config.window.content += "?" + query;
    auto assets = shell::AssetIndex::build(pages::files(),
                                           shell::content_security_policy(config.connect_sources));
    if (!assets) return std::unexpected(assets.error());
    return shell::AppContext{std::move(config), std::move(*assets)};
}

std::string_view answer_name(shell::DialogAnswer answer) {
    switch (answer) {
        case shell::DialogAnswer::Yes:
            return "yes";
        case shell::DialogAnswer::No:
            return "no";
        case shell::DialogAnswer::Ok:
            return "ok";
        case shell::DialogAnswer::Closed:
            return "closed";
    }
    return "closed";
}

kelvane::async::awaitable<void> ask(shell::App& app, std::string letter) {
    // A named argument: g++ 12 mishandles a braced temporary passed to a coroutine in co_await
    // (its strings' buffers are left pointing into the caller's frame).
    shell::MessageDialog dialog{shell::DialogKind::Info, shell::DialogButtons::YesNo,
                                "Probe " + letter, "Probe dialog " + letter + "?"};
    auto answer = co_await app.dialogs().show(std::move(dialog));
    print_line("dialog " + letter + ": " + std::string(answer_name(answer)));
}

kelvane::async::awaitable<CommandResult> ping(shell::App& app) {
    app.events().emit("probe:ping", "\"pong\"");
    co_return json::Value(json::Object{{"emitted", true}});
}

kelvane::async::awaitable<CommandResult> open_dialogs(shell::App& app) {
    // Two tasks of their own, so the dialogs are open at once and answered in any order.
    for (std::string letter : {"A", "B"}) {
        kelvane::async::spawn(app.executor(), ask(app, letter), "probe dialog " + letter).detach();
    }
    co_return json::Value(nullptr);
}

}  // namespace

int run() {
    auto context = probe_context();
    if (!context) shell::fail_app(("the probe's context failed: " + context.error()).c_str());
    print_line("ui-origin: " + std::string(kelvane::api::kUiOrigin));

    kelvane::async::Runtime runtime;
    shell::GtkShellApp* running = nullptr;  // set before run(); the hooks run only inside it
    shell::ShellHooks hooks{
        .setup = nullptr,
        .dispatch = [&running](std::string_view name, json::Value)
            -> std::optional<kelvane::async::awaitable<CommandResult>> {
            if (name == "check_service_status") return ping(*running);
            if (name == "start_daemon_service_cmd") return open_dialogs(*running);
            return std::nullopt;
        },
        // The tests end the probe themselves; a close request is only reported.
        .on_close_requested = [](shell::GtkShellApp&,
                                 shell::Window&) { print_line("close requested"); },
        .on_second_instance = nullptr,
    };
    shell::ShellOptions options{
        .launcher = [](const std::string& url) -> shell::Result<void> {
            print_line("opener: " + url);
            return {};
        },
        .page_console_messages = true,
    };
    shell::GtkShellApp app(std::move(*context), runtime, std::move(hooks), std::move(options));
    running = &app;
    auto status = app.run();
    if (!status) shell::fail_app(("error while running the probe: " + status.error()).c_str());
    shell::exit_process(*status);
}

}  // namespace tovira::gui_probe

int main() { return tovira::gui_probe::run(); }
