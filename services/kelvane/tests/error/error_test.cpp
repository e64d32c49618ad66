/*
 * Pins down how KelvaneError words its messages and how context() turns a plain string error into
 * a KelvaneError. The first test builds errors through the named factories and compares the full
 * text, so a changed prefix or separator fails here. The other two feed context() failed and
 * successful results: the words of the context string choose the kind, the old error is appended
 * after a colon, and a success goes through untouched.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using K = KelvaneError::Kind;

// The file_system row holds the byte 0xFF, which is not UTF-8, and expects EF BF BD (U+FFFD) in
// its place. Its literals are split because a hex escape would take the following "b" as another
// digit. An empty list of supported types leaves the message ending in a colon and a space.
TEST(KelvaneError, MessagesOfEveryKind) {
    const struct {
        KelvaneError error;
        std::string message;
    } cases[] = {
        {KelvaneError::io_errno(ENOENT), "I/O error: No such file or directory"},
        {KelvaneError::config("x"), "Configuration error: x"},
        {KelvaneError::manifest("x"), "Manifest error: x"},
        {KelvaneError::service("web", "boom"), "Service 'web' error: boom"},
        {KelvaneError::process("x"), "Process error: x"},
        {KelvaneError::health_check("web", "down"), "Health check failed for 'web': down"},
        {KelvaneError::binary("x"), "Binary management error: x"},
        {KelvaneError::state("x"), "State error: x"},
        {KelvaneError::platform("x"), "Platform error: x"},
        {KelvaneError::network("x"), "Network error: x"},
        {KelvaneError::file_system("/tmp/a\xff"
                                   "b",
                                   "gone"),
         "File system error at '/tmp/a\xEF\xBF\xBD"
         "b': gone"},
        {KelvaneError::api("x"), "API error: x"},
        {KelvaneError::serialization("x"), "Serialization error: x"},
        {KelvaneError::resource_limit("x"), "Resource limit exceeded: x"},
        {KelvaneError::service_not_found("web"), "Service 'web' not found"},
        {KelvaneError::invalid_state_transition("x"), "Invalid state transition: x"},
        {KelvaneError::timeout("x"), "Operation timed out: x"},
        {KelvaneError::permission_denied("x"), "Permission denied: x"},
        {KelvaneError::template_error("x"), "Template error: x"},
        {KelvaneError::unsupported_service_type("script", {"binary", "static"}),
         "Unsupported service type 'script'. Supported types: binary, static"},
        {KelvaneError::unsupported_service_type("script", {}),
         "Unsupported service type 'script'. Supported types: "},
        {KelvaneError::service_control("x"), "Service control error: x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
    }
    // Payloads are put in unchanged: no quoting or escaping is added.
    EXPECT_EQ(KelvaneError::service("it's", "a 'b'").message(), "Service 'it's' error: a 'b'");
}

// Keywords match inside longer words, so "Preprocessing" gives Process. When two match, the rule's
// order decides: "manifest fetch over the network" is Manifest, not Network. Config is also the
// fallback when nothing matches.
TEST(ErrorContext, KeywordRuleChoosesKind) {
    const struct {
        std::string ctx;
        K kind;
    } cases[] = {
        {"Failed to create HTTP network client", K::Network},
        {"manifest fetch over the network", K::Manifest},
        {"Invalid restart delay configuration '5x'", K::Config},
        {"Preprocessing", K::Process},
        {"STATEMENT", K::State},
        {"open database", K::State},
        {"Rendering", K::Template},
        {"binary lookup", K::Binary},
        {"nothing relevant", K::Config},
        {"", K::Config},
        // Unicode lower-casing before the keyword test.
        {"MANİFEST", K::Config},  // dotted capital I lowers to "i̇", which is not "i"
        {"ΣTATE NETWORK", K::Network},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ctx);
        // Made anew for each row because context() is handed the result by move.
        std::expected<int, std::string> failed = std::unexpected(std::string("T"));
        auto r = context(std::move(failed), c.ctx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().text(), c.ctx + ": T");
    }
}

TEST(ErrorContext, NetworkMessageAndPassThrough) {
    std::expected<int, std::string> failed = std::unexpected(std::string("connection refused"));
    auto r = context(std::move(failed), "Failed to create HTTP network client");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Network error: Failed to create HTTP network client: connection refused");

    // The context names a keyword, yet a success must keep its value and gain no error.
    std::expected<int, std::string> ok = 7;
    auto passed = context(std::move(ok), "config");
    ASSERT_TRUE(passed);
    EXPECT_EQ(*passed, 7);

    // The separator stays even when the context is empty: the text becomes ": T", and the message
    // puts the Config prefix before it.
    auto empty = context(std::expected<int, std::string>(std::unexpected("T")), "");
    EXPECT_EQ(empty.error().message(), "Configuration error: : T");
}

}  // namespace
}  // namespace kelvane
