/*
 * Checks which event names are accepted and how an event is written as a script that the page
 * runs.
 */
#include "shell/events.hpp"

#include <gtest/gtest.h>

namespace tovira::shell {
namespace {

TEST(Events, NamesAreTheCharactersThePageSideCanCarry) {
    for (const char* name : {"service:ready", "update-download-progress", "probe/ping", "a_b9"}) {
        EXPECT_TRUE(valid_event_name(name)) << name;
    }
    // Besides the empty name, these hold a space, quotes, script punctuation or a non-ASCII
    // letter.
    for (const char* name : {"", "service ready", "a\"b", "x');alert(1);//", "é"}) {
        EXPECT_FALSE(valid_event_name(name)) << name;
    }
}

TEST(Events, TheDispatchScriptQuotesNameAndPayloadAsStrings) {
    // The payload is already JSON and is encoded once more as a string, hence the \" in the
    // result. A line break in it becomes \n, since a raw one would end the script's string
    // literal. The leading && makes the script do nothing while the page has not defined the
    // function.
    EXPECT_EQ(
        event_dispatch_script("service:ready", R"("Embedded Kelvane is ready!")"),
        R"(window.__TOVIRA_DISPATCH__ && window.__TOVIRA_DISPATCH__("service:ready","\"Embedded Kelvane is ready!\"");)");
    // A payload is data for JSON.parse on the page, never code.
    EXPECT_EQ(
        event_dispatch_script("x", "\"\");alert(1);//\n"),
        R"(window.__TOVIRA_DISPATCH__ && window.__TOVIRA_DISPATCH__("x","\"\");alert(1);//\n");)");
}

}  // namespace
}  // namespace tovira::shell
