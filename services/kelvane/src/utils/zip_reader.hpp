// ZipArchive: our reader of zip archives: the central directory (ZIP64 included) and each entry's
// content, decompressed and checked against its CRC-32 and recorded size.
//
// Entry names are decoded as the archive says: UTF-8 when the entry's UTF-8 flag is set (bytes
// that are not UTF-8 become U+FFFD), code page 437 otherwise. Methods: stored (0), deflate (8),
// Deflate64 (9), bzip2 (12), LZMA (14), zstd (93) and XZ (95); an encrypted entry or any other
// method fails to open. Data before the archive (a self-extractor stub) is allowed. Multi-disk
// archives are refused. The central directory is held in memory; entry content is streamed
// through fixed buffers. Failures are one-line descriptions.
//
//   KV_TRY(auto zip, ZipArchive::open(std::move(fd)));
//   for (std::size_t i = 0; i < zip.entries().size(); ++i) {
//       KV_TRY(auto reader, zip.open_entry(i));
//       while (true) { KV_TRY(auto n, reader->read(buf)); if (n == 0) break; ... }
//   }
//
// Not thread-safe: entries of one archive are read one after the other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "utils/byte_source.hpp"
#include "utils/decompress.hpp"

namespace kelvane::utils {

struct ZipEntry {
    std::string name;  // decoded, UTF-8
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t header_offset = 0;  // of the local header, from the start of the archive

    bool encrypted() const { return (flags & 0x0001) != 0; }
    // The stored name ends with "/" or a backslash.
    bool is_dir() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
};

// Streams one entry's content; the last read (returning 0) fails when the CRC-32 or the size
// differs from the central directory's, and a read fails at once when the content grows past it.
class ZipEntryReader {
public:
    // `data_offset`: where the entry's compressed bytes begin in the file.
    ZipEntryReader(int fd, std::uint64_t data_offset, const ZipEntry& entry);
    ReadResult<void> init();
    ReadResult<std::size_t> read(std::span<std::uint8_t> out);

private:
    FdSource source_;
    std::unique_ptr<Decoder> decoder_;
    std::uint16_t method_;
    std::uint16_t flags_;
    std::uint32_t expected_crc_;
    std::uint64_t expected_size_;
    std::uint32_t crc_ = 0;
    std::uint64_t total_ = 0;
};

class ZipArchive {
public:
    static ReadResult<ZipArchive> open(base::UniqueFd fd);

    const std::vector<ZipEntry>& entries() const { return entries_; }
    ReadResult<std::unique_ptr<ZipEntryReader>> open_entry(std::size_t index) const;

private:
    ZipArchive() = default;
    base::UniqueFd fd_;
    std::uint64_t file_size_ = 0;
    std::uint64_t base_ = 0;  // bytes before the archive proper
    std::vector<ZipEntry> entries_;
};

// Decodes a name in code page 437 (the zip default) to UTF-8.
std::string decode_cp437(std::string_view bytes);

}  // namespace kelvane::utils
