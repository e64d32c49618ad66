#include "shell/bridge.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "shell/scripts.hpp"

#include <openssl/rand.h>

namespace tovira::shell {

CommandBridge::CommandBridge(std::string token, Opener& opener, CommandDispatcher dispatcher)
    : token_(std::move(token)), opener_(opener), dispatcher_(std::move(dispatcher)) {}

kelvane::async::awaitable<CommandResult> CommandBridge::handle(BridgeCall call) {
    (void)call;
    co_return std::unexpected(std::string("not implemented"));
}

std::string CommandBridge::page_script() const {
    std::string script(scripts::bridge_script());
    return script;
}

std::string reply_text(const CommandResult& result) {
    namespace json = kelvane::json;
    if (result) return json::to_string(json::Value(json::Object{{"ok", *result}}));
    return json::to_string(json::Value(json::Object{{"error", result.error()}}));
}

std::string new_bridge_token() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

}  // namespace tovira::shell
