// TarReader: reads the entries of a tar stream (ustar, GNU and PAX) from a Decoder.
//
// GNU long-name ('L') and long-link ('K') entries and PAX extended headers ('x') are folded into
// the entry that follows them (a PAX header supplies its path, linkpath, size and mtime); PAX
// global headers ('g') are passed over. GNU sparse entries ('S') come with their map of data
// chunks. The first all-zero header block, or the end of the stream at a header boundary, ends
// the archive. Numbers may be octal or GNU base-256. A header whose checksum does not match, a
// truncated stream, or a name or PAX header longer than kMaxMetadata fails with a description.
//
//   TarReader tar(gzip_decoder);
//   while (true) {
//       KV_TRY(auto entry, tar.next());
//       if (!entry) break;
//       while (true) { KV_TRY(auto chunk, tar.data()); if (chunk.empty()) break; ... }
//   }
//
// Memory is one buffer and the current entry's metadata. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/decompress.hpp"

namespace kelvane::utils {

struct TarEntry {
    struct Chunk {
        std::uint64_t offset;
        std::uint64_t length;
    };

    std::string path;    // raw bytes
    std::string link;    // raw bytes of the link target
    char type = '0';     // the header's type flag
    bool ustar = false;  // POSIX ustar magic ("ustar\0", version "00")
    std::uint32_t mode = 0;
    std::int64_t mtime = 0;
    std::uint64_t size = 0;  // bytes of data that follow the header
    // GNU sparse entries: where the data's chunks go in a file of `real_size` bytes.
    bool sparse = false;
    std::vector<Chunk> chunks;
    std::uint64_t real_size = 0;
};

class TarReader {
public:
    static constexpr std::size_t kMaxMetadata = 1 << 20;
    static constexpr std::size_t kMaxSparseChunks = 1 << 16;

    explicit TarReader(Decoder& in);

    // The next entry (skipping what is left of the current one), or none at the end.
    ReadResult<std::optional<TarEntry>> next();
    // The next piece of the current entry's data, at most `max` bytes; empty once it has all
    // been read.
    ReadResult<std::span<const std::uint8_t>> data(std::uint64_t max = UINT64_MAX);

private:
    ReadResult<std::size_t> fill();
    ReadResult<bool> read_block(std::span<std::uint8_t, 512> block);  // false at a clean end
    ReadResult<void> skip(std::uint64_t n);
    ReadResult<std::string> read_metadata(std::uint64_t size);

    Decoder& in_;
    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::uint64_t data_left_ = 0;  // of the current entry
    std::uint64_t padding_ = 0;    // after the current entry's data
    bool ended_ = false;
};

}  // namespace kelvane::utils
