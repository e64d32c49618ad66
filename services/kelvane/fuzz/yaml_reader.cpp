// Fuzz target: the YAML reader (libyaml events into our node tree) and the record kit over it.
// Reading must end with a value or an error: no crash, no unbounded recursion, and no blow-up
// through aliases. A generic value read from YAML must be writable as JSON that reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../tests/support/decode_sample_records.hpp"
#include "base/decode/document.hpp"
#include "base/json/writer.hpp"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto v = decode::from_yaml<json::Value>(text)) {
        if (!decode::from_json_text<json::Value>(json::to_string(*v))) std::abort();
    }
    if (auto doc = decode::from_yaml<sample::Doc>(text)) {
        (void)decode::to_json(*doc);
    }
    return 0;
}
