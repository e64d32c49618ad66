#include "shell/assets.hpp"

#include <gtest/gtest.h>

namespace tovira::shell {
namespace {

TEST(Assets, MimeTypeFollowsTheExtension) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"index.html", "text/html"},
        {"assets/app.js", "text/javascript"},
        {"assets/app.mjs", "text/javascript"},
        {"assets/app.css", "text/css"},
        {"manifest.json", "application/json"},
        {"assets/app.js.map", "application/json"},
        {"icons/logo.svg", "image/svg+xml"},
        {"icons/logo.png", "image/png"},
        {"favicon.ico", "image/x-icon"},
        {"fonts/inter.woff2", "font/woff2"},
        {"module.wasm", "application/wasm"},
        {"notes.unknownext", "application/octet-stream"},
        {"Makefile", "application/octet-stream"},
        {"json", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mime_type_for(c.path), c.expected);
    }
}

}  // namespace
}  // namespace tovira::shell
