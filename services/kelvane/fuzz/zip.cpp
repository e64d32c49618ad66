// Fuzzes zip extraction: any bytes as an archive named .zip; no crash, no hang, and nothing
// written outside the destination.
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive_sandbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    archive_fuzz::extract_and_check(std::string(reinterpret_cast<const char*>(data), size),
                                    "input.zip");
    return 0;
}
