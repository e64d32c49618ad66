// Fuzz target for the duration parser: any bytes must parse or fail with one of its messages,
// without a crash or an arithmetic overflow; a parsed value must survive format and parse again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvane::base;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_duration(text);
    if (!parsed) {
        if (parsed.error().empty()) std::abort();
        return 0;
    }
    if (parsed->nanos >= 1'000'000'000) std::abort();
    (void)parsed->to_chrono();
    const auto again = parse_duration(format_duration(*parsed));
    if (!again || *again != *parsed) std::abort();
    return 0;
}
