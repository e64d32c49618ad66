/*
 * Exercises the path from a Content-Type header to decoded text: charset_parameter() picks the
 * label out of the header, encoding_for_label() maps it to an encoding name, and decode_body()
 * turns the bytes into UTF-8. A byte order mark overrides the label, and a missing or unknown
 * label means UTF-8. Undecodable input becomes U+FFFD instead of an error. The last test calls
 * decode_as() directly, with encoding names instead of header labels.
 */
#include "http/charset.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace kelvane::http {
namespace {

// A quoted value loses its quotes and backslash escapes. An empty value counts as no charset, and
// a header whose type part is malformed yields nothing even when a charset follows.
TEST(Charset, ParameterOfContentType) {
    struct Case {
        std::string_view content_type;
        std::optional<std::string> charset;
    };
    const Case cases[] = {
        {"text/plain; charset=windows-1252", "windows-1252"},
        {"text/plain;charset=\"ISO-8859-1\"", "ISO-8859-1"},
        {"  application/json ; format=x; CHARSET = utf-8 ",
         std::nullopt},  // "charset " is not "charset"
        {"application/json; format=x; Charset=utf-16", "utf-16"},
        {"text/plain; charset=a; charset=b", "a"},  // the first one counts
        {"text/plain; charset=\"q\\\"x\"", "q\"x"},
        {"text/plain", std::nullopt},
        {"text/plain; charset=", std::nullopt},
        {"not a media type; charset=latin1", std::nullopt},
        {"/plain; charset=latin1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        EXPECT_EQ(charset_parameter(c.content_type), c.charset);
    }
}

// Several labels share one encoding, so Latin-1 and ASCII both come out as windows-1252.
// "replacement" is a real result with its own decoding, whereas nullopt means that the label is
// unknown.
TEST(Charset, LabelsAreTrimmedAndCaseInsensitive) {
    EXPECT_EQ(encoding_for_label(" Latin1 "), "windows-1252");
    EXPECT_EQ(encoding_for_label("US-ASCII"), "windows-1252");
    EXPECT_EQ(encoding_for_label("utf8"), "UTF-8");
    EXPECT_EQ(encoding_for_label("shift_jis"), "Shift_JIS");
    EXPECT_EQ(encoding_for_label("iso-2022-kr"), "replacement");
    EXPECT_EQ(encoding_for_label("utf-7"), std::nullopt);
}

TEST(Charset, DecodesBodies) {
    struct Case {
        std::string_view name;
        std::string body;
        std::string_view content_type;
        std::string text;
    };
    // Bodies with NUL bytes are built with an explicit length, as the literal would otherwise end
    // at the first NUL. In the UTF-16BE row D83D DE00 is a surrogate pair: 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600. The row without a mark ends in a lone D800, hence U+FFFD. In the
    // undecodable Shift_JIS row 0x85 opens a two-byte character that the space cannot finish; only
    // the lead byte is replaced and the space is kept.
    const Case cases[] = {
        {"windows-1252 named", "caf\xE9 \x80\x81", "text/plain; charset=windows-1252",
         "caf\u00E9 \u20AC\u0081"},
        {"latin1 is windows-1252", "\x93q\x94", "text/plain; charset=latin1", "\u201Cq\u201D"},
        {"no charset is UTF-8", "caf\xC3\xA9", "application/json", "caf\u00E9"},
        {"invalid UTF-8 becomes U+FFFD",
         "a\xFF"
         "b\xC3",
         "",
         "a\uFFFD"
         "b\uFFFD"},
        {"unknown label is UTF-8", "\xC3\xA9", "text/plain; charset=no-such-set", "\u00E9"},
        {"UTF-8 BOM beats the label", "\xEF\xBB\xBF\xC3\xA9", "text/plain; charset=windows-1252",
         "\u00E9"},
        {"UTF-16LE BOM",
         std::string("\xFF\xFE"
                     "A\0\xAC\x20",
                     6),
         "text/plain; charset=latin1", "A\u20AC"},
        {"UTF-16BE BOM", std::string("\xFE\xFF\0A\xD8\x3D\xDE\x00", 8), "", "A\U0001F600"},
        {"UTF-16 without BOM is LE", std::string("h\0i\0\x00\xD8", 6), "text/plain; charset=utf-16",
         "hi\uFFFD"},
        {"KOI8-R", "\xF0\xD2\xC9", "text/plain; charset=koi8-r", "\u041F\u0440\u0438"},
        {"Shift_JIS", "\x93\xFA\x96\x7B", "text/plain; charset=sjis", "\u65E5\u672C"},
        {"undecodable legacy byte", "a\x85 b", "text/plain; charset=shift_jis", "a\uFFFD b"},
        {"replacement encoding", "anything", "text/html; charset=iso-2022-kr", "\uFFFD"},
        {"x-user-defined", "a\x80\xFF", "text/plain; charset=x-user-defined", "a\uF780\uF7FF"},
        {"empty body", "", "text/plain; charset=windows-1252", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_body(c.body, c.content_type), c.text);
    }
}

// Where ICU's tables differ from the Standard's indexes, the Standard wins.
TEST(Charset, LegacyBytesDecodeAsTheStandardSays) {
    struct Case {
        std::string_view label;
        std::string body;
        std::string text;
    };
    // The body of the gbk row is split after \x80 because "A" is a hex digit and would be read
    // into the escape.
    const Case cases[] = {
        {"koi8-u", "\xA4\xAE\xBE\xBD", "\u0454\u045E\u040E\u0490"},
        {"windows-874", "\xDB\xDE\xDF\xFB\xFC\xFF", "\uFFFD\uFFFD\u0E3F\u0E5B\uFFFD\uFFFD"},
        {"windows-1255", "\xC9\xCA\xCB\xD9", "\u05B9\u05BA\u05BB\uFFFD"},
        {"gbk",
         "\x80"
         "A\xB0\xA1",
         "\u20AC"
         "A\u554A"},
        {"gb18030", "x\x80", "x\u20AC"},
        {"shift_jis",
         "\x80"
         "a\xA0",
         "\u0080"
         "a\uFFFD"},
        {"iso-8859-16", "\xA1\xA4\xAA\xBA\xBC\xDE\xFE\xE9\x80\xA0",
         "\u0104\u20AC\u0218\u0219\u0152\u021A\u021B\u00E9\u0080\u00A0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Goes through a whole header, so each row also needs its label to be recognised; an
        // unknown one would decode as UTF-8 and fail.
        EXPECT_EQ(decode_body(c.body, "text/plain; charset=" + std::string(c.label)), c.text);
    }
}

// Every legacy encoding of the table has a decoder (it decodes differently from UTF-8),
// reads ASCII bytes as themselves, and turns undecodable bytes into U+FFFD, never into ICU's own
// U+001A substitute.
TEST(Charset, EveryLegacyEncodingHasAConverter) {
    const std::string_view legacy[] = {
        "IBM866",       "ISO-8859-2",   "ISO-8859-3",     "ISO-8859-4",   "ISO-8859-5",
        "ISO-8859-6",   "ISO-8859-7",   "ISO-8859-8",     "ISO-8859-8-I", "ISO-8859-10",
        "ISO-8859-13",  "ISO-8859-14",  "ISO-8859-15",    "ISO-8859-16",  "KOI8-R",
        "KOI8-U",       "macintosh",    "windows-874",    "windows-1250", "windows-1251",
        "windows-1252", "windows-1253", "windows-1254",   "windows-1255", "windows-1256",
        "windows-1257", "windows-1258", "x-mac-cyrillic", "GBK",          "gb18030",
        "Big5",         "EUC-JP",       "Shift_JIS",      "EUC-KR"};
    // ascii holds 0x00 to 0x7F, 0x1A included, and high holds 0x80 to 0xFF. As high contains no
    // 0x1A, one found in its decoded text can only be a substitute.
    std::string ascii, high;
    for (int b = 0; b < 0x80; ++b) ascii += static_cast<char>(b);
    for (int b = 0x80; b < 0x100; ++b) high += static_cast<char>(b);
    for (const auto name : legacy) {
        SCOPED_TRACE(name);
        EXPECT_EQ(decode_as(ascii, name), ascii);
        const auto text = decode_as(high, name);
        // A name without a decoder that fell back to UTF-8 would give exactly this lossy text.
        EXPECT_NE(text, base::to_utf8_lossy(high));
        EXPECT_EQ(text.find('\x1A'), std::string::npos);
        EXPECT_TRUE(base::is_valid_utf8(text));
    }
    // Kept out of the list because ESC, one of the ASCII bytes, switches character sets here and
    // does not decode to itself. ESC $ B selects the two-byte set, 46 7C is one character in it,
    // and ESC ( B returns to ASCII for the "!".
    EXPECT_EQ(decode_as("\x1B$B\x46\x7C\x1B(B!", "ISO-2022-JP"), "\u65E5!");
}

}  // namespace
}  // namespace kelvane::http
