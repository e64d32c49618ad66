// Fuzz target for the RFC 3339 reader: any bytes must read or be refused without a crash or an
// arithmetic overflow; an instant that reads must be written and read back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvane::base;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_rfc3339(text);
    if (!parsed) return 0;
    if (parse_rfc3339(format_rfc3339(*parsed)) != parsed) std::abort();
    (void)format_display(*parsed);
    return 0;
}
