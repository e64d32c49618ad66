/*
 * Compares the property list made for launchd with the expected text, line by line at fixed
 * positions, and counts how often a piece occurs. Positions start at 0, so a line added to the
 * list shifts all the checks below it.
 */
#include "system_service/launchd_plist.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tovira {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(LaunchdPlist, RunsTheServiceAtLoginAndKeepsItAlive) {
    const std::string plist = launchd_plist("/Applications/Tovira.app/Contents/MacOS/kelvane");
    const auto lines = lines_of(plist);
    ASSERT_EQ(lines.size(), 24u);
    // getline drops line ends, so the count of 24 would be the same with a final newline. This
    // check rules it out.
    EXPECT_NE(plist.back(), '\n');
    EXPECT_EQ(lines[0], R"(<?xml version="1.0" encoding="UTF-8"?>)");
    EXPECT_EQ(lines[1], R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" )"
                        R"("http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
    EXPECT_EQ(lines[2], R"(<plist version="1.0">)");
    EXPECT_EQ(lines[5], "        <string>com.rbq.kelvane</string>");
    EXPECT_EQ(lines[7], "        <array>");
    EXPECT_EQ(lines[8],
              "            <string>/Applications/Tovira.app/Contents/MacOS/kelvane</string>");
    EXPECT_EQ(lines[12], "            <string>7333</string>");
    EXPECT_EQ(lines[20], "            <string>com.rbq.tovira</string>");
    EXPECT_EQ(lines[23], "</plist>");
    EXPECT_EQ(count(plist, "kelvane</string>"), 2u);  // the label and the path
}

TEST(LaunchdPlist, PathIsEscapedAndPlacedOnce) {
    // The path contains the placeholder's own name. One occurrence in the result means that the
    // template's placeholder was replaced and the inserted path was not searched again.
    const std::string plist = launchd_plist("/o'k/<a & \"b\">/BINARY_PATH_PLACEHOLDER");
    EXPECT_EQ(lines_of(plist)[8],
              "            <string>/o&#x27;k/&lt;a &amp; &quot;b&quot;&gt;/BINARY_PATH_PLACEHOLDER"
              "</string>");
    EXPECT_EQ(count(plist, "BINARY_PATH_PLACEHOLDER"), 1u);
}

}  // namespace
}  // namespace tovira
