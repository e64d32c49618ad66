// The command bridge between the page and the shell. The page calls
// `invoke(cmd, args) -> Promise` (bridge_script.js); the script posts the call to the window's
// script-message handler, which hands it here and answers the promise with the result.
//
// Web content gets only what it uses: the application's five commands and the opener's
// "plugin:opener|open_url". A call is refused unless it comes from the main frame (it carries
// the token that only the main frame's bridge script holds) of a page on our own origin.
//
// Thread-safety: handle may run on any runtime task; the dispatcher and the opener must be safe
// to call from there.
#pragma once

#include "base/async/awaitable.hpp"
#include "base/json/value.hpp"
#include "shell/app.hpp"
#include "shell/result.hpp"

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovira::shell {

// Success is the JSON value the promise resolves with; failure the text it rejects with.
using CommandResult = Result<kelvane::json::Value>;

// The application's commands: the coroutine that runs one, or nullopt when the name is not one
// of them.
using CommandDispatcher = std::function<std::optional<kelvane::async::awaitable<CommandResult>>(
    std::string_view name, kelvane::json::Value args)>;

inline constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

// Every command the page may name.
inline constexpr std::array<std::string_view, 6> kExposedCommands = {
    "setup_daemon_service",     "check_service_status",    "cleanup_daemon_service",
    "start_daemon_service_cmd", "stop_daemon_service_cmd", kOpenUrlCommand};

struct BridgeCall {
    std::string page_uri;  // the main frame's URI when the message arrived
    std::string message;   // the JSON text the page script posted
};

class CommandBridge {
public:
    CommandBridge(std::string token, Opener& opener, CommandDispatcher dispatcher);

    kelvane::async::awaitable<CommandResult> handle(BridgeCall call);

    // bridge_script.js with this bridge's token in it: injected into the main frame only.
    std::string page_script() const;

private:
    std::string token_;
    Opener& opener_;
    CommandDispatcher dispatcher_;
};

// The text the page script receives for a finished call: {"ok": value} or {"error": text}.
std::string reply_text(const CommandResult& result);

// A fresh random token (hex of 16 random bytes).
std::string new_bridge_token();

}  // namespace tovira::shell
