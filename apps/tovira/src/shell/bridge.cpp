/*
 * Takes a call posted by the page through a fixed sequence of checks and answers with a value or a
 * refusal text. The token from new_bridge_token goes to the constructor, page_script writes it
 * into the script, and handle compares it with the one each message carries. Only a call that
 * passes the checks reaches the opener or the dispatcher; reply_text then turns the outcome into
 * JSON for the page.
 */
#include "shell/bridge.hpp"

#include "base/decode/json_input.hpp"
#include "base/json/writer.hpp"
#include "shell/embedded_files.hpp"
#include "shell/navigation.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace tovira::shell {

namespace json = kelvane::json;

namespace {

constexpr std::string_view kTokenPlaceholder = "__TOVIRA_BRIDGE_TOKEN__";

CommandResult refuse(std::string text) { return std::unexpected(std::move(text)); }

// CRYPTO_memcmp takes a time that does not depend on where the bytes differ. It reads the same
// length from both sides, so the sizes must be compared first.
bool same_token(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A value that reads well is not enough: finish must accept the end of the input too, or the whole
// text is rejected.
std::optional<json::Value> parse(std::string_view text) {
    kelvane::decode::JsonInput input(text);
    auto value = input.read_value();
    if (!value || !input.finish()) return std::nullopt;
    return std::move(*value);
}

// Turns a std::exception thrown while the command runs into a refusal, so the page still gets an
// answer. The name is taken by value and lives in the coroutine frame, so it is still there after
// op has suspended.
kelvane::async::awaitable<CommandResult> run_guarded(std::string cmd,
                                                     kelvane::async::awaitable<CommandResult> op) {
    try {
        co_return co_await std::move(op);
    } catch (const std::exception& e) {
        co_return refuse("Command " + cmd + " failed: " + e.what());
    }
}

}  // namespace

CommandBridge::CommandBridge(std::string token, Opener& opener, CommandDispatcher dispatcher)
    : token_(std::move(token)), opener_(opener), dispatcher_(std::move(dispatcher)) {}

kelvane::async::awaitable<CommandResult> CommandBridge::handle(BridgeCall call) {
    std::optional<json::Value> message = parse(call.message);
    if (!message || !message->is_object()) co_return refuse("Refused: not a bridge call");
    // The token comes before the other checks, so a caller without it learns nothing about origins
    // or command names.
    const json::Value* token = message->find("token");
    if (!token || !token->is_string() || !same_token(token->as_string(), token_)) {
        co_return refuse("Refused: commands are accepted only from the application's main frame");
    }
    if (!on_asset_origin(call.page_uri)) {
        co_return refuse("Refused: commands are accepted only from the application's own pages");
    }
    const json::Value* cmd_value = message->find("cmd");
    if (!cmd_value || !cmd_value->is_string())
        co_return refuse("Refused: the call names no command");
    std::string cmd = cmd_value->as_string();
    if (std::find(kExposedCommands.begin(), kExposedCommands.end(), cmd) ==
        kExposedCommands.end()) {
        co_return refuse("Unknown command: " + cmd);
    }
    // Missing or null args become {}, so a call with only a token and "cmd":"check_service_status"
    // is dispatched with an empty object; a list or a string is refused.
    json::Value args = json::Object{};
    if (const json::Value* given = message->find("args"); given && !given->is_null()) {
        if (!given->is_object())
            co_return refuse("Invalid arguments for " + cmd + ": not an object");
        args = *given;
    }

    if (cmd == kOpenUrlCommand) {
        const json::Value* url = args.find("url");
        if (!url || !url->is_string())
            co_return refuse("Invalid arguments for " + cmd + ": no url");
        if (auto opened = opener_.open_url(url->as_string()); !opened) {
            co_return refuse(opened.error());
        }
        co_return json::Value(nullptr);
    }
    std::optional<kelvane::async::awaitable<CommandResult>> op;
    // An empty std::function throws when called, hence the test; without a dispatcher the reply is
    // the same as for a name it does not know.
    if (dispatcher_) op = dispatcher_(cmd, std::move(args));
    if (!op) co_return refuse("Command " + cmd + " not found");
    co_return co_await run_guarded(cmd, std::move(*op));
}

std::string CommandBridge::page_script() const {
    std::string script(embedded::bridge_script());
    // The token goes in as a complete quoted JSON string, and only the first placeholder is
    // replaced.
    std::string quoted;
    json::append_quoted(quoted, token_);
    auto at = script.find(kTokenPlaceholder);
    if (at == std::string::npos)
        throw std::logic_error("bridge_script.js has no token placeholder");
    script.replace(at, kTokenPlaceholder.size(), quoted);
    return script;
}

std::string reply_text(const CommandResult& result) {
    if (result) return json::to_string(json::Value(json::Object{{"ok", *result}}));
    return json::to_string(json::Value(json::Object{{"error", result.error()}}));
}

std::string new_bridge_token() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first: 0x3f gives "3", then "f", so 16 bytes make 32 characters.
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

}  // namespace tovira::shell
