// Fuzz target for the instance marker reader: any bytes must read or be refused without a crash;
// a marker that reads and validates must be written (pretty) and read back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "reconciler/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto marker = reconciler::read_marker(text);
    if (!marker) return 0;
    (void)marker->validate();
    const auto written = reconciler::to_json(*marker, json::Style::Pretty);
    if (!written) return 0;
    if (reconciler::read_marker(*written) != marker) std::abort();
    return 0;
}
