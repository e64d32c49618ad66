/*
 * Decompresses a whole in-memory body in one call, looping until the decoder stops asking to go
 * on. Both functions free the decoder before they judge the final code, and they discard partial
 * output unless the stream reached its proper end.
 */
#include "support/decompress.hpp"

#include <brotli/decode.h>
#include <zlib.h>

namespace kelvane::test {

std::optional<std::string> gunzip(std::string_view data) {
    z_stream z{};
    // 15 is the largest window, 32 KiB; adding 16 makes zlib expect a gzip header and trailer.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
        // No progress and no input left means the stream was cut short; the check after the loop
        // rejects it.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

std::optional<std::string> unbrotli(std::string_view data) {
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
    size_t avail_in = data.size();
    std::string out;
    BrotliDecoderResult rc;
    do {
        // With no output space offered, Brotli keeps the bytes in its own buffer, and
        // BrotliDecoderTakeOutput hands them over without a copy.
        size_t avail_out = 0;
        rc =
            BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, nullptr, nullptr);
        size_t size = 0;
        const uint8_t* produced = BrotliDecoderTakeOutput(state, &size);
        out.append(reinterpret_cast<const char*>(produced), size);
    } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    if (rc != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

}  // namespace kelvane::test
