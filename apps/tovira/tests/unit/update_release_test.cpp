/*
 * Checks the steps between a configured endpoint and a release that may be installed: filling in
 * the URL, judging whether it may be fetched, reading the JSON description and taking the version
 * from the signature's trusted comment. Each step is tested alone on literal input. Refusals are
 * mostly compared by their full text, so a change of wording in the updater has to be made here as
 * well.
 */
#include "base/time.hpp"
#include "updater/endpoint.hpp"
#include "updater/release.hpp"

#include <gtest/gtest.h>

namespace tovira {
namespace {

TEST(UpdateEndpoint, FillsInThePlatform) {
    EXPECT_EQ(updater::fill_endpoint(
                  "https://download.rbq.com/toviraapp/desktop/{{target}}_{{arch}}/latest.json"),
              "https://download.rbq.com/toviraapp/desktop/linux_x86_64/latest.json");
    // A placeholder may occur more than once, and each occurrence is filled in.
    EXPECT_EQ(updater::fill_endpoint("https://h/{{arch}}/{{arch}}"), "https://h/x86_64/x86_64");
}

TEST(UpdateEndpoint, TakesHttpsAndLoopbackHttpOnlyInTestBuilds) {
    struct Case {
        std::string url;
        bool allow_http;
        std::string error;  // empty: allowed
    };
    // The expected message is this start, the URL as given, then the case's ending, which begins
    // with the closing quote.
    const std::string refused = "Refusing update URL '";
    const std::vector<Case> cases = {
        {"https://download.rbq.com/x/latest.json", false, ""},
        {"https://download.rbq.com/x/latest.json", true, ""},
        {"http://127.0.0.1:8080/latest.json", false, "': only https is allowed"},
        {"http://127.0.0.1:8080/latest.json", true, ""},
        {"http://127.9.9.9/latest.json", true, ""},
        {"http://localhost/latest.json", true, ""},
        {"http://LOCALHOST/latest.json", true, ""},
        {"http://[::1]:9/latest.json", true, ""},
        {"http://download.rbq.com/latest.json", true, "': http is allowed only to a loopback host"},
        {"http://10.0.0.1/latest.json", true, "': http is allowed only to a loopback host"},
        {"http://[::2]/latest.json", true, "': http is allowed only to a loopback host"},
        {"ftp://127.0.0.1/latest.json", true,
         "': only https, or http to a loopback host, is allowed"},
        {"file:///etc/passwd", false, "': only https is allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + (c.allow_http ? " (http allowed)" : ""));
        auto r = updater::check_url(c.url, c.allow_http);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), refused + c.url + c.error);
        }
    }
    // Without a scheme the text fails as a URL before the scheme rule applies, so the message has
    // another start. What follows it is the detail of the parse error and is left unchecked.
    auto bad = updater::check_url("download.rbq.com/latest.json", false);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Invalid update URL 'download.rbq.com/latest.json': "))
        << bad.error();
}

TEST(UpdateRelease, ReadsTheDescriptionAndRefusesAnIncompleteOne) {
    auto full = updater::parse_release(
        R"({"version": "v0.2.0", "notes": "Fixes", "pub_date": "2026-12-01T10:00:00+01:00",
            "url": "https://h/p.tar.gz", "signature": "sig", "extra": [1]})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->version, "v0.2.0");
    EXPECT_EQ(full->notes, "Fixes");
    // 10:00 at +01:00 is the same instant as 09:00 UTC, so the offset must be applied, not
    // dropped. The unknown member "extra" does no harm.
    EXPECT_EQ(full->pub_date, kelvane::base::parse_rfc3339("2026-12-01T09:00:00Z"));
    EXPECT_EQ(full->url, "https://h/p.tar.gz");
    EXPECT_EQ(full->signature, "sig");

    // A null signature reads like an absent one. Parsing accepts a release without it, so the
    // caller has to deal with the empty value.
    auto minimal = updater::parse_release(R"({"version":"1.0.0","url":"u","signature":null})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_FALSE(minimal->signature);
    EXPECT_FALSE(minimal->pub_date);

    // The columns count from 1 and are part of the contract. In the first text the missing url is
    // noticed at the closing brace, character 19; in the third the wrong value is the digit at
    // character 12.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {R"({"version":"1.0.0"})", "missing field `url` at line 1 column 19"},
        {R"({"version":"1.0.0","url":"u","pub_date":"yesterday"})",
         "input contains invalid characters at line 1 column 41"},
        {R"({"version":1,"url":"u"})",
         "invalid type: integer `1`, expected a string at line 1 column 12"},
        {"<html>", "expected value at line 1 column 1"},
    };
    for (const auto& [text, error] : bad) {
        SCOPED_TRACE(text);
        auto r = updater::parse_release(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error);
    }
}

// The version counts only as a field of its own, set off by a tab or a space and at any position.
// The text is kept as written, with its leading v, beside the parsed form.
TEST(UpdateRelease, TheSignedVersionIsTheTrustedCommentsVersionField) {
    const std::vector<std::pair<std::string, std::string>> read = {
        {"version:0.2.0", "0.2.0"},
        {"timestamp:1767225600\tfile:tovira.tar.gz\tversion:v1.0.0-rc.1\thashed", "v1.0.0-rc.1"},
        {"file:a.tar.gz version:0.3.0+build.7", "0.3.0+build.7"},
    };
    for (const auto& [comment, version] : read) {
        SCOPED_TRACE(comment);
        auto v = updater::signed_version(comment);
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(v->text, version);
        EXPECT_EQ(v->version, *updater::parse_version(version));
    }

    const std::string none =
        "The package's signature names no version: its trusted comment has no \"version:\" field";
    // A version inside a file name or after "myversion:" is not taken for the field. Two fields
    // are refused rather than one being chosen, and an empty field is an invalid version, not a
    // missing one.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"timestamp:1767225600\tfile:tovira-9.9.9.tar.gz\thashed", none},
        {"", none},
        {"myversion:9.9.9\tfile:x", none},
        {"version:0.2.0\tversion:9.9.9", "The package's signature names more than one version"},
        {"version:",
         "The package's signature names an invalid version: Invalid version '': "
         "expected MAJOR.MINOR.PATCH"},
        {"version:9.9",
         "The package's signature names an invalid version: Invalid version "
         "'9.9': expected MAJOR.MINOR.PATCH"},
    };
    for (const auto& [comment, error] : refused) {
        SCOPED_TRACE(comment);
        auto v = updater::signed_version(comment);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), error);
    }
}

}  // namespace
}  // namespace tovira
