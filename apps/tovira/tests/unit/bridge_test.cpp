/*
 * Sends raw messages, each with the URL of its page, through a CommandBridge and checks the result
 * or the exact error text. A message must parse, carry the token, come from an application page
 * and name a command before it is acted on. Application commands then go to the dispatcher and the
 * URL command goes to the opener. Both of these record what reaches them, which lets the tests
 * prove that a refused call had no effect.
 */
#include "shell/bridge.hpp"

#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovira::shell {
namespace {

namespace json = kelvane::json;

// Has the same length, 32 characters, as the tokens made by new_bridge_token().
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kPage = "tovira://localhost/settings";

// Stands in for the system's opener and fails for one fixed URL.
class RecordingOpener final : public Opener {
public:
    shell::Result<void> open_url(std::string_view url) override {
        // Recorded before the failure is decided, so failed attempts appear in the list too.
        opened.emplace_back(url);
        if (url == "https://fails.example/") return std::unexpected(std::string("no browser"));
        return {};
    }
    std::vector<std::string> opened;
};

kelvane::async::awaitable<CommandResult> answer(json::Value value) { co_return value; }
// The co_return after the throw is never reached, but it makes this function a coroutine. The
// exception is therefore raised when the result is awaited, not when the dispatcher calls the
// function.
kelvane::async::awaitable<CommandResult> throws() {
    throw std::runtime_error("boom");
    co_return json::Value();
}

struct BridgeTest : ::testing::Test {
    CommandResult call(std::string message, std::string page = kPage) {
        return runtime.block_on(bridge.handle(BridgeCall{std::move(page), std::move(message)}));
    }
    // The parts are joined without escaping. args is raw JSON, so a test can pass null or an
    // array, and cmd and token must not contain quotes or backslashes.
    std::string message(std::string cmd, std::string args = "{}", std::string token = kToken) {
        return R"({"token":")" + token + R"(","cmd":")" + cmd + R"(","args":)" + args + "}";
    }

    kelvane::async::Runtime runtime{2};
    RecordingOpener opener;
    std::vector<std::string> dispatched;
    // The bridge uses the opener and the dispatched list, so it is declared after them and
    // destroyed before them.
    CommandBridge bridge{
        kToken, opener,
        [this](std::string_view name,
               json::Value args) -> std::optional<kelvane::async::awaitable<CommandResult>> {
            // Noted before the name is looked at, so a command that ends as not found is listed as
            // well.
            dispatched.push_back(std::string(name) + " " + json::to_string(args));
            if (name == "check_service_status") {
                return answer(json::Object{{"installed", false}});
            }
            if (name == "stop_daemon_service_cmd") return throws();
            // An empty optional means that no such command exists, which the bridge reports as
            // "not found". A command that exists but fails returns an awaitable instead.
            return std::nullopt;
        }};
};

TEST_F(BridgeTest, RefusesCallsThatAreNotFromTheMainFrameOfOurPages) {
    struct Case {
        std::string message;
        std::string page;
        std::string error;
    };
    const std::string main_frame_only =
        "Refused: commands are accepted only from the application's main frame";
    const std::vector<Case> cases = {
        {"not json", kPage, "Refused: not a bridge call"},
        {"[1]", kPage, "Refused: not a bridge call"},
        {R"({"cmd":"check_service_status"})", kPage, main_frame_only},
        {message("check_service_status", "{}", "wrong"), kPage, main_frame_only},
        {message("check_service_status", "{}", std::string(kToken) + "0"), kPage, main_frame_only},
        {message("check_service_status"), "https://example.com/",
         "Refused: commands are accepted only from the application's own pages"},
        {message("check_service_status"), "tovira://localhost.example.com/",
         "Refused: commands are accepted only from the application's own pages"},
        {R"({"token":")" + std::string(kToken) + R"("})", kPage,
         "Refused: the call names no command"},
        {message("plugin:fs|read_file"), kPage, "Unknown command: plugin:fs|read_file"},
        {message("check_service_status", "[1]"), kPage,
         "Invalid arguments for check_service_status: not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " on " + c.page);
        auto result = call(c.message, c.page);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
    }
    // Checked after all rows: no refused call may have reached the dispatcher or the opener.
    EXPECT_TRUE(dispatched.empty());
    EXPECT_TRUE(opener.opened.empty());
}

TEST_F(BridgeTest, RunsTheApplicationsCommandsThroughTheDispatcher) {
    // Null arguments count as none: the dispatcher receives an empty object, as the recorded list
    // below shows.
    auto status = call(message("check_service_status", "null"));
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(json::to_string(*status), R"({"installed":false})");

    auto missing = call(message("setup_daemon_service", R"({"x":1})"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Command setup_daemon_service not found");

    // The exception thrown inside the command comes back as an ordinary error that carries its
    // message.
    auto failed = call(message("stop_daemon_service_cmd"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Command stop_daemon_service_cmd failed: boom");

    EXPECT_EQ(dispatched, (std::vector<std::string>{"check_service_status {}",
                                                    R"(setup_daemon_service {"x":1})",
                                                    "stop_daemon_service_cmd {}"}));
}

TEST_F(BridgeTest, OpensUrlsThroughTheOpener) {
    auto opened = call(message("plugin:opener|open_url", R"({"url":"https://example.com/"})"));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_TRUE(opened->is_null());

    // The opener's own error text is passed on unchanged, without a prefix.
    auto failed = call(message("plugin:opener|open_url", R"({"url":"https://fails.example/"})"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "no browser");

    auto no_url = call(message("plugin:opener|open_url", R"({"href":"https://example.com/"})"));
    ASSERT_FALSE(no_url.has_value());
    EXPECT_EQ(no_url.error(), "Invalid arguments for plugin:opener|open_url: no url");

    // The call without a url is missing here because it is rejected before the opener is asked.
    EXPECT_EQ(opener.opened,
              (std::vector<std::string>{"https://example.com/", "https://fails.example/"}));
    EXPECT_TRUE(dispatched.empty());
}

TEST_F(BridgeTest, RepliesAndPageScriptCarryWhatThePageNeeds) {
    EXPECT_EQ(reply_text(json::Value(json::Array{1u, "a"})), R"({"ok":[1,"a"]})");
    EXPECT_EQ(reply_text(std::unexpected(std::string("Unknown command: x"))),
              R"({"error":"Unknown command: x"})");

    std::string script = bridge.page_script();
    // The token must appear in the script as a quoted constant, and the check below makes sure
    // that no placeholder is left.
    EXPECT_NE(script.find(R"(const token = ")" + std::string(kToken) + R"(";)"), std::string::npos);
    EXPECT_EQ(script.find("__TOVIRA_BRIDGE_TOKEN__"), std::string::npos);

    std::string a = new_bridge_token(), b = new_bridge_token();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tovira::shell
