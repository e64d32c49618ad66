// Fuzz target for response-body decoding: the first line is a Content-Type value, the rest the
// body. Whatever the bytes, decoding must give valid UTF-8; the first byte also picks one of the
// encodings to decode the body with directly, so every decoder sees arbitrary input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "http/charset.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvane;
    static constexpr std::string_view kEncodings[] = {
        "UTF-8",       "UTF-16LE",       "UTF-16BE", "windows-1252", "ISO-8859-8-I",  "IBM866",
        "KOI8-U",      "x-mac-cyrillic", "GBK",      "gb18030",      "Big5",          "EUC-JP",
        "ISO-2022-JP", "Shift_JIS",      "EUC-KR",   "replacement",  "x-user-defined"};
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto eol = input.find('\n');
    const auto content_type = input.substr(0, eol);
    const auto body = eol == std::string_view::npos ? std::string_view{} : input.substr(eol + 1);
    if (!base::is_valid_utf8(http::decode_body(body, content_type))) std::abort();
    if (size > 0) {
        const auto encoding = kEncodings[data[0] % std::size(kEncodings)];
        if (!base::is_valid_utf8(http::decode_as(body, encoding))) std::abort();
    }
    (void)http::charset_parameter(content_type);
    return 0;
}
