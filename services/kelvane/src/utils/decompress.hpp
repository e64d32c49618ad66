// Decoder: a pull stream of decompressed bytes over a ByteSource of compressed ones, and the
// decoders that the compression libraries provide (zlib, libbz2, liblzma, libzstd).
//
// `read(out)` fills `out` as far as it can and returns the number of bytes written; it returns 0
// only once the compressed stream has ended. A source that ends before its stream does fails with
// "unexpected end of compressed data"; bytes after the end of a stream are not read further
// (a gzip stream continues into a following gzip member). Buffers are fixed: memory does not
// grow with the amount decoded. The LZMA and XZ decoders refuse streams whose dictionary needs
// more than kDecoderMemoryLimit bytes.
//
//   FdSource src(fd, offset, length);
//   KV_TRY(auto dec, make_decoder(Codec::Deflate, src));
//   while (true) { KV_TRY(auto n, dec->read(buf)); if (n == 0) break; ... }
//
// Not thread-safe; a decoder keeps a reference to its source, which must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "utils/byte_source.hpp"

namespace kelvane::utils {

class Decoder {
public:
    virtual ~Decoder() = default;
    virtual ReadResult<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

enum class Codec {
    Stored,   // the bytes as they are, up to the end of the source
    Deflate,  // raw deflate (RFC 1951)
    Gzip,     // one or more gzip members (RFC 1952)
    Bzip2,
    ZipLzma,  // LZMA as zip stores it: version, property size, properties, raw LZMA data
    Xz,
    Zstd,
};

struct DecoderOptions {
    // ZipLzma: the uncompressed size when the stream has no end marker (none: it has one).
    std::optional<std::uint64_t> lzma_size;
};

inline constexpr std::uint64_t kDecoderMemoryLimit = 1ull << 30;

ReadResult<std::unique_ptr<Decoder>> make_decoder(Codec codec, ByteSource& source,
                                                  DecoderOptions options = {});

}  // namespace kelvane::utils
