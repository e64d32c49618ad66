/*
 * Turns body bytes in the encodings named by the label table into UTF-8. decode_body is the way
 * in: a byte order mark decides first, then the charset parameter, which encoding_for_label maps
 * to an encoding name, and otherwise UTF-8 is assumed. decode_as sends that name to a hand-written
 * decoder, to a 128-entry table for the high bytes, or to ICU. Callers get text rather than an
 * error: malformed sequences become U+FFFD, and an encoding that ICU cannot convert falls back to
 * lossy UTF-8. The tables are built on first use and then shared read-only.
 */
#include "http/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "base/text.hpp"

namespace kelvane::http {

namespace {

// Both views point at string literals, so an encoding name found here stays valid for the whole
// run. Labels must be in lower case, since encoding_for_label folds only its input and then
// compares exactly.
struct Label {
    std::string_view label;
    std::string_view encoding;
};

// The labels of the Encoding Standard, each with the name of its encoding.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"},
    {"csgb2312", "GBK"},
    {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"cn-big5", "Big5"},
    {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"},
    {"csksc56011987", "EUC-KR"},
    {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// ICU converter for each legacy encoding. The multi-byte choices are the ICU tables closest to
// the Standard's: its GBK decoder is gb18030, its Big5 includes HKSCS, its Shift_JIS is
// Windows-31J and its EUC-KR is the Windows 949 code page.
std::string_view icu_name(std::string_view encoding) {
    // decode_icu compares the names returned here with "gb18030", "windows-31j" and "ibm-866" to
    // choose its corrections, so a name changed here must be changed there too.
    if (encoding == "IBM866") return "ibm-866";
    if (encoding == "ISO-8859-8-I") return "ISO-8859-8";
    if (encoding == "GBK" || encoding == "gb18030") return "gb18030";
    if (encoding == "Big5") return "ibm-1375_P100-2008";
    if (encoding == "Shift_JIS") return "windows-31j";
    if (encoding == "EUC-KR") return "windows-949-2000";
    // The result here is the caller's own view and lives no longer than the characters behind it.
    return encoding;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_http_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_http_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_http_space(s.back())) s.remove_suffix(1);
    return s;
}

// Changes A to Z alone and ignores the locale, unlike std::tolower, so labels match the same way
// everywhere.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

// The empty check is needed because all_of holds for an empty range; without it "/plain" would
// pass with an empty type.
bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

// Writes U+FFFD for every byte sequence a converter cannot map (ICU's own default writes U+001A
// for single-byte code pages). A non-null context is the character of a lone 0x80, which ICU's
// tables leave unmapped where the Standard's decoders have one (gb18030: the euro sign;
// Shift_JIS: U+0080).
void replace_with_fffd(const void* context, UConverterToUnicodeArgs* args, const char* units,
                       int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
    // Reasons past UCNV_IRREGULAR report a reset, close or clone of the converter, not bad input,
    // and must write nothing. The reset before each byte in high_half_from_icu comes through here.
    if (reason > UCNV_IRREGULAR) return;
    // Only a sequence that is exactly the byte 0x80 takes the context character; a longer bad
    // sequence starting with 0x80 gets U+FFFD.
    const bool lone_80 =
        context != nullptr && length == 1 && static_cast<unsigned char>(units[0]) == 0x80;
    const UChar replacement = lone_80 ? *static_cast<const UChar*>(context) : 0xFFFD;
    *err = U_ZERO_ERROR;
    // The cleared error tells ICU that the sequence is dealt with; otherwise the conversion would
    // stop at it. If the target is full, this helper keeps the surplus in the converter and
    // reports an overflow.
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

void append_utf16(std::string& out, const UChar* units, int32_t n) {
    if (n == 0) return;
    UErrorCode err = U_ZERO_ERROR;
    int32_t needed = 0;
    // The first call has no target and only measures. It reports a buffer overflow as its normal
    // outcome, so err must be cleared before the second call: ICU functions return at once when
    // handed a failed status. For U+20AC, needed is 3.
    u_strToUTF8WithSub(nullptr, 0, &needed, units, n, 0xFFFD, nullptr, &err);
    const auto at = out.size();
    out.resize(at + static_cast<std::size_t>(needed));
    err = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data() + at, needed, nullptr, units, n, 0xFFFD, nullptr, &err);
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// IBM's tables (ibm-866, and ibm-943 behind windows-31j) rotate three controls: 0x1A reads as
// U+001C, 0x1C as U+007F and 0x7F as U+001A. The Standard maps every ASCII byte to itself.
void unrotate_ibm_controls(std::string& text) {
    // Works on finished UTF-8: the three controls are ASCII and the bytes of longer sequences are
    // 0x80 or above, so no other character is touched. An input 0x1A arrives as 0x1C and leaves as
    // 0x1A. A second pass would rotate again, so text must come here once.
    for (char& c : text) {
        if (c == '\x1A') {
            c = '\x7F';
        } else if (c == '\x1C') {
            c = '\x1A';
        } else if (c == '\x7F') {
            c = '\x1C';
        }
    }
}

// nullopt means that ICU could not do the conversion as a whole. Malformed input is no such
// failure, because the callback replaces it.
std::optional<std::string> decode_icu(std::string_view body, std::string_view encoding) {
    // ucnv_open needs a NUL-terminated name, which a string_view does not promise.
    const std::string name(icu_name(encoding));
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(name.c_str(), &err));
    if (U_FAILURE(err) || !cnv) return std::nullopt;
    err = U_ZERO_ERROR;
    // Static, because the converter keeps the pointer and hands it to the callback later. GBK
    // shares the gb18030 case through icu_name, so its 0x80 reads as the euro sign as well.
    static const UChar kEuro = 0x20AC, kC1For80 = 0x0080;
    const void* context = name == "gb18030" ? &kEuro : name == "windows-31j" ? &kC1For80 : nullptr;
    ucnv_setToUCallBack(cnv.get(), replace_with_fffd, context, nullptr, nullptr, &err);
    if (U_FAILURE(err)) return std::nullopt;

    std::string out;
    out.reserve(body.size());
    std::array<UChar, 16384> buffer;
    const char* src = body.data();
    const char* const end = body.data() + body.size();
    for (;;) {
        UChar* target = buffer.data();
        err = U_ZERO_ERROR;
        // ICU moves src and target forward, so the next round goes on where this one stopped.
        // flush is true in each round because the whole body is present: a sequence cut off at the
        // end then goes to the callback instead of waiting for more input.
        ucnv_toUnicode(cnv.get(), &target, buffer.data() + buffer.size(), &src, end, nullptr,
                       /*flush=*/true, &err);
        // Output is taken before the status is looked at, since a full buffer also holds converted
        // text; an overflow just means another round.
        append_utf16(out, buffer.data(), static_cast<int32_t>(target - buffer.data()));
        if (err == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_FAILURE(err)) return std::nullopt;
        if (name == "ibm-866" || name == "windows-31j") unrotate_ibm_controls(out);
        return out;
    }
}

// The high half (0x80-0xFF) of a single-byte encoding; U+FFFD marks a byte without a character.
using HighHalf = std::array<char16_t, 128>;

// ICU has no ISO-8859-16 converter. Bytes 0x80-0x9F are the C1 controls.
const HighHalf& iso_8859_16() {
    // Built on the first call and only read afterwards; C++ makes the initialisation of a local
    // static thread-safe. The other table functions rely on the same.
    static const HighHalf table = [] {
        HighHalf t{};
        // Each byte starts at the code point of equal value, and the list below overrides the
        // positions that differ: 0xA4 ends as U+20AC, while 0xA9 stays U+00A9.
        for (char16_t b = 0x80; b < 0x100; ++b) t[b - 0x80] = b;
        const std::pair<unsigned char, char16_t> differs[] = {
            {0xA1, 0x0104}, {0xA2, 0x0105}, {0xA3, 0x0141}, {0xA4, 0x20AC}, {0xA5, 0x201E},
            {0xA6, 0x0160}, {0xA8, 0x0161}, {0xAA, 0x0218}, {0xAC, 0x0179}, {0xAE, 0x017A},
            {0xAF, 0x017B}, {0xB2, 0x010C}, {0xB3, 0x0142}, {0xB4, 0x017D}, {0xB5, 0x201D},
            {0xB8, 0x017E}, {0xB9, 0x010D}, {0xBA, 0x0219}, {0xBC, 0x0152}, {0xBD, 0x0153},
            {0xBE, 0x0178}, {0xBF, 0x017C}, {0xC3, 0x0102}, {0xC5, 0x0106}, {0xD0, 0x0110},
            {0xD1, 0x0143}, {0xD5, 0x0150}, {0xD7, 0x015A}, {0xD8, 0x0170}, {0xDD, 0x0118},
            {0xDE, 0x021A}, {0xE3, 0x0103}, {0xE5, 0x0107}, {0xF0, 0x0111}, {0xF1, 0x0144},
            {0xF5, 0x0151}, {0xF7, 0x015B}, {0xF8, 0x0171}, {0xFD, 0x0119}, {0xFE, 0x021B},
        };
        for (const auto& [byte, cp] : differs) t[byte - 0x80] = cp;
        return t;
    }();
    return table;
}

// The high half as ICU's converter `icu` reads it, one byte at a time.
HighHalf high_half_from_icu(const char* icu) {
    HighHalf t{};
    // If the converter cannot be opened, the whole table stays U+FFFD: the high bytes are lost,
    // but ASCII still decodes.
    t.fill(0xFFFD);
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(icu, &err));
    if (U_FAILURE(err) || !cnv) return t;
    ucnv_setToUCallBack(cnv.get(), replace_with_fffd, nullptr, nullptr, nullptr, &err);
    for (int b = 0x80; b < 0x100; ++b) {
        const char byte = static_cast<char>(b);
        UChar out[4];
        err = U_ZERO_ERROR;
        ucnv_resetToUnicode(cnv.get());
        const int32_t n = ucnv_toUChars(cnv.get(), out, 4, &byte, 1, &err);
        // A cell holds one UTF-16 unit, so a byte that fails or yields any other number of units
        // keeps its U+FFFD.
        if (U_SUCCESS(err) && n == 1) t[b - 0x80] = out[0];
    }
    return t;
}

// ICU's KOI8-U is the RFC 2319 table; the Standard's also has U+045E and U+040E at 0xAE and 0xBE.
const HighHalf& koi8_u() {
    static const HighHalf table = [] {
        HighHalf t = high_half_from_icu("KOI8-U");
        t[0xAE - 0x80] = 0x045E;
        t[0xBE - 0x80] = 0x040E;
        return t;
    }();
    return table;
}

// ICU's windows-874 gives private-use characters for the bytes the Standard leaves unassigned.
const HighHalf& windows_874() {
    static const HighHalf table = [] {
        HighHalf t = high_half_from_icu("windows-874");
        for (const int b : {0xDB, 0xDC, 0xDD, 0xDE, 0xFC, 0xFD, 0xFE, 0xFF}) t[b - 0x80] = 0xFFFD;
        return t;
    }();
    return table;
}

// ICU's windows-1255 leaves 0xCA unassigned; the Standard's index has U+05BA (HEBREW POINT
// HOLAM HASER FOR VAV) there.
const HighHalf& windows_1255() {
    static const HighHalf table = [] {
        HighHalf t = high_half_from_icu("windows-1255");
        t[0xCA - 0x80] = 0x05BA;
        return t;
    }();
    return table;
}

// b - 0x80 runs from 0 to 127, so each high byte has an entry. With the koi8_u table, bytes 0x41
// 0xAE give "A" and U+045E.
std::string decode_high_half(std::string_view body, const HighHalf& table) {
    std::string out;
    out.reserve(body.size());
    for (const char c : body) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            base::append_utf8(out, table[b - 0x80]);
        }
    }
    return out;
}

// Holds a high surrogate in lead until the next unit decides: a low surrogate completes the pair,
// anything else turns lead into U+FFFD. A byte order mark is not treated here; decode_body removes
// it beforehand.
std::string decode_utf16(std::string_view body, bool big_endian) {
    std::string out;
    out.reserve(body.size());
    std::optional<char16_t> lead;
    std::size_t i = 0;
    // An odd last byte stays unread with i still below body.size(), which the check after the loop
    // relies on. Little-endian 41 00 42 gives "A" and one U+FFFD.
    for (; i + 1 < body.size(); i += 2) {
        const auto b0 = static_cast<unsigned char>(body[i]);
        const auto b1 = static_cast<unsigned char>(body[i + 1]);
        const auto unit = static_cast<char16_t>(big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0));
        if (lead) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                base::append_utf8(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
                lead.reset();
                continue;
            }
            // No continue here: the current unit is not part of the broken pair and is still
            // handled below, so D83D 0041 gives U+FFFD and then "A".
            out += kReplacement;
            lead.reset();
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out += kReplacement;
        } else {
            base::append_utf8(out, unit);
        }
    }
    // An unpaired lead surrogate or a trailing odd byte each end as one replacement character.
    if (lead || i < body.size()) out += kReplacement;
    return out;
}

// High bytes map one to one onto the private-use range, 0x80 to U+F780 and 0xFF to U+F7FF, so no
// input is invalid and the original bytes can be recovered from the text.
std::string decode_user_defined(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (const char c : body) {
        const auto b = static_cast<unsigned char>(c);
        base::append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{0xF780u + (b - 0x80u)});
    }
    return out;
}

}  // namespace

// Gives the first charset parameter, with quotes and escapes removed, or nullopt when there is
// none or type/subtype is malformed. For text/html; Charset="UTF-8" the result is UTF-8: the name
// is compared in lower case, while the value keeps its case for encoding_for_label to fold.
std::optional<std::string> charset_parameter(std::string_view content_type) {
    std::string_view s = trim(content_type);
    const auto slash = s.find('/');
    if (slash == std::string_view::npos || !is_token(s.substr(0, slash))) return std::nullopt;
    s.remove_prefix(slash + 1);
    const auto semi = s.find(';');
    if (!is_token(trim(s.substr(0, semi)))) return std::nullopt;
    if (semi == std::string_view::npos) return std::nullopt;
    s.remove_prefix(semi);

    // Each round starts with s at a ';', which the first statement removes. Paths that loop back
    // must therefore leave s empty or at the next ';', or the first character of a name would be
    // lost.
    while (!s.empty()) {
        s.remove_prefix(1);  // the ';'
        while (!s.empty() && is_http_space(s.front())) s.remove_prefix(1);
        const auto name_end = s.find_first_of(";=");
        std::string name;
        for (const char c : s.substr(0, name_end)) name += ascii_lower(c);
        if (name_end == std::string_view::npos) break;
        s.remove_prefix(name_end);
        if (s.front() == ';') continue;
        s.remove_prefix(1);  // the '='
        std::string value;
        if (!s.empty() && s.front() == '"') {
            s.remove_prefix(1);
            while (!s.empty() && s.front() != '"') {
                // A backslash stands for the character after it, so an escaped quote does not end
                // the value. As the very last character it is kept, since nothing follows.
                if (s.front() == '\\' && s.size() > 1) s.remove_prefix(1);
                value += s.front();
                s.remove_prefix(1);
            }
            // Text between the closing quote and the next ';' is dropped. Without a closing quote
            // s is used up, and the value collected so far counts.
            const auto next = s.find(';');
            s = next == std::string_view::npos ? std::string_view{} : s.substr(next);
        } else {
            const auto next = s.find(';');
            value = std::string(trim(s.substr(0, next)));
            s = next == std::string_view::npos ? std::string_view{} : s.substr(next);
            // An empty unquoted value is passed over, so "charset=; charset=utf-8" still yields
            // utf-8; an empty quoted one is not.
            if (value.empty()) continue;
        }
        if (name == "charset") return value;
    }
    return std::nullopt;
}

// " Latin1 " is trimmed and folded to "latin1", which gives "windows-1252". nullopt means an
// unknown label, for which decode_body keeps UTF-8.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    std::string key;
    for (const char c : trim(label)) key += ascii_lower(c);
    for (const auto& l : kLabels) {
        if (l.label == key) return l.encoding;
    }
    return std::nullopt;
}

// Expects an encoding name exactly as kLabels spells it; a label such as "latin1" must go through
// encoding_for_label first. The special cases must stand before decode_icu, which takes whatever
// is left.
std::string decode_as(std::string_view body, std::string_view encoding) {
    if (encoding == "UTF-8") return base::to_utf8_lossy(body);
    if (encoding == "UTF-16LE") return decode_utf16(body, false);
    if (encoding == "UTF-16BE") return decode_utf16(body, true);
    // These encodings are not decoded at all: a non-empty body becomes a single U+FFFD, whatever
    // its length.
    if (encoding == "replacement") return body.empty() ? std::string() : std::string(kReplacement);
    if (encoding == "x-user-defined") return decode_user_defined(body);
    if (encoding == "ISO-8859-16") return decode_high_half(body, iso_8859_16());
    if (encoding == "KOI8-U") return decode_high_half(body, koi8_u());
    if (encoding == "windows-874") return decode_high_half(body, windows_874());
    if (encoding == "windows-1255") return decode_high_half(body, windows_1255());
    if (auto text = decode_icu(body, encoding)) return std::move(*text);
    return base::to_utf8_lossy(body);
}

std::string decode_body(std::string_view body, std::string_view content_type) {
    // A byte order mark outweighs the Content-Type, and is cut off so that it does not end up in
    // the text as U+FEFF. The three marks differ in their first byte, so the order of these tests
    // does not matter.
    if (body.starts_with("\xEF\xBB\xBF")) return decode_as(body.substr(3), "UTF-8");
    if (body.starts_with("\xFE\xFF")) return decode_as(body.substr(2), "UTF-16BE");
    if (body.starts_with("\xFF\xFE")) return decode_as(body.substr(2), "UTF-16LE");
    std::string_view encoding = "UTF-8";
    if (const auto label = charset_parameter(content_type)) {
        if (const auto known = encoding_for_label(*label)) encoding = *known;
    }
    return decode_as(body, encoding);
}

}  // namespace kelvane::http
