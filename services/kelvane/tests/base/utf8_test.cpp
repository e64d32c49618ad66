#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"

namespace kelvane::base {
namespace {

struct RepairCase {
    std::string input;
    std::string repaired;
};

// "?" stands for U+FFFD in the expected texts.
std::string with_replacements(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '?') {
            out += kReplacementCharacter;
        } else {
            out += c;
        }
    }
    return out;
}

const std::vector<RepairCase> kCases = {
    {"plain ascii", "plain ascii"},
    {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"\xFF\xFE", "??"},
    {"\xC0\x80", "??"},            // overlong
    {"\xE0\x80\x80", "???"},       // overlong: E0 needs A0..BF next
    {"\xED\xA0\x80", "???"},       // surrogate
    {"\xF4\x90\x80\x80", "????"},  // past U+10FFFF
    {"a\xE2\x82", "a?"},           // cut short at the end: one subpart
    {"\xE2\x82(\xE2\x82\xAC", "?(\xE2\x82\xAC"},
    {"\xF0\x9F\x98\n", "?\n"},
    {"\x80\xBF", "??"},  // continuation bytes alone
};

TEST(Utf8Repair, WholeTextsAreRepairedBySubpart) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(debug_quote(c.input));
        EXPECT_EQ(to_utf8_lossy(c.input), with_replacements(c.repaired));
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.repaired);
    }
}

// However the text is cut, a character is never split into replacement characters.
TEST(Utf8Repair, PiecesGiveTheSameTextAsTheWhole) {
    for (const auto& c : kCases) {
        const std::string expected = with_replacements(c.repaired);
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
            SCOPED_TRACE(debug_quote(c.input) + " cut at " + std::to_string(cut));
            Utf8Repair repair;
            std::string out;
            repair.feed(std::string_view(c.input).substr(0, cut), out);
            repair.feed(std::string_view(c.input).substr(cut), out);
            repair.finish(out);
            EXPECT_EQ(out, expected);
        }
        SCOPED_TRACE(debug_quote(c.input) + " byte by byte");
        Utf8Repair repair;
        std::string out;
        for (char ch : c.input) repair.feed(std::string_view(&ch, 1), out);
        repair.finish(out);
        EXPECT_EQ(out, expected);
    }
}

}  // namespace
}  // namespace kelvane::base
