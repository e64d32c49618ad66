// Fuzzes tar.gz extraction. Inputs that are not gzip already are gzipped first, so that the
// fuzzer mutates the tar structure itself; gzip inputs exercise the decoder too. No crash, no
// hang, and nothing written outside the destination.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive_sandbox.hpp"

namespace {

std::string gzip(const uint8_t* data, size_t size) {
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, size) + 32, '\0');
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool is_gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
    archive_fuzz::extract_and_check(
        is_gzip ? std::string(reinterpret_cast<const char*>(data), size) : gzip(data, size),
        "input.tar.gz");
    return 0;
}
