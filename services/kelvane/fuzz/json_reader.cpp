// Fuzz target: the JSON pull reader, the record kit over it, and the writer.
// Whatever the input, reading must end with a value or an error (no crash, no unbounded
// recursion), and every generic value read must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../tests/support/decode_sample_records.hpp"
#include "base/decode/document.hpp"
#include "base/json/writer.hpp"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto v = decode::from_json_text<json::Value>(text)) {
        for (auto style : {json::Style::Compact, json::Style::Pretty}) {
            auto again = decode::from_json_text<json::Value>(json::to_string(*v, style));
            if (!again || !(*again == *v)) std::abort();
        }
    }
    if (auto doc = decode::from_json_text<sample::Doc>(text)) {
        (void)decode::to_json(*doc, json::Style::Pretty);
    }
    (void)decode::from_api_body<sample::Sample>(text);
    return 0;
}
