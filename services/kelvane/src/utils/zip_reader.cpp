/*
 * Reads a zip from its end backwards: the end record locates the central directory, which is
 * loaded whole into entries, and an entry's content is then streamed through a decoder. Offsets
 * the archive records count from base_, while file reads take absolute positions, so base_ is
 * added before each such read. Sizes and checksums come from the central directory; the local
 * header serves to find where the data begins. A reader must pass init before its first read, and
 * it holds only the descriptor's number, so the archive that owns the descriptor has to outlive
 * it.
 */
#include "utils/zip_reader.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/text.hpp"
#include "utils/deflate64.hpp"

namespace kelvane::utils {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
// These sizes cover the fixed part of each record, without the variable name, extra field or
// comment that may follow.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// The comment length is a 16-bit field, so the end record starts at most 22 + 65535 = 65557 bytes
// before the end of the file.
constexpr std::size_t kMaxComment = 0xffff;

// Indexed by the byte minus 0x80, so byte 0x81 gives the second element, 0xfc. Bytes below 0x80
// never reach the table.
constexpr std::array<char16_t, 128> kCp437High = {
    0xc7,   0xfc,   0xe9,   0xe2,   0xe4,   0xe0,   0xe5,   0xe7,   0xea,   0xeb,   0xe8,   0xef,
    0xee,   0xec,   0xc4,   0xc5,   0xc9,   0xe6,   0xc6,   0xf4,   0xf6,   0xf2,   0xfb,   0xf9,
    0xff,   0xd6,   0xdc,   0xa2,   0xa3,   0xa5,   0x20a7, 0x192,  0xe1,   0xed,   0xf3,   0xfa,
    0xf1,   0xd1,   0xaa,   0xba,   0xbf,   0x2310, 0xac,   0xbd,   0xbc,   0xa1,   0xab,   0xbb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x3b1,  0xdf,   0x393,  0x3c0,  0x3a3,  0x3c3,  0xb5,   0x3c4,  0x3a6,  0x398,  0x3a9,  0x3b4,
    0x221e, 0x3c6,  0x3b5,  0x2229, 0x2261, 0xb1,   0x2265, 0x2264, 0x2320, 0x2321, 0xf7,   0x2248,
    0xb0,   0x2219, 0xb7,   0x221a, 0x207f, 0xb2,   0x25a0, 0xa0};

std::unexpected<ReadError> fail(std::string_view what) { return std::unexpected(ReadError(what)); }
std::unexpected<ReadError> invalid(std::string_view what) {
    return std::unexpected(fmt::format("invalid Zip archive: {}", what));
}

// The callers check that the bytes exist. Bytes 34 12 (hex) give 0x1234.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to unsigned before its shift; as an int, a top byte of 0x80 or more would
// run into the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | std::uint64_t(le32(p + 4)) << 32; }

// Fills the whole span or fails, looping because pread may return fewer bytes than asked. The
// offset is passed explicitly, so the descriptor's own file position is neither used nor moved.
ReadResult<void> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) return fail("unexpected end of file");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

struct EndRecord {
    std::uint64_t position = 0;  // of the record that ends the central directory
    std::uint64_t cd_size = 0;
    std::uint64_t cd_offset = 0;
};

// Searches the tail for the end record, then looks just before it for a ZIP64 locator. With a
// locator, the position, size and offset returned are those of the ZIP64 record; otherwise they
// come from the plain one.
ReadResult<EndRecord> find_end(int fd, std::uint64_t file_size) {
    const std::uint64_t tail_len = std::min<std::uint64_t>(file_size, kEndSize + kMaxComment);
    if (tail_len < kEndSize) return invalid("could not find the end of the central directory");
    std::vector<std::uint8_t> tail(tail_len);
    auto ok = read_at(fd, file_size - tail_len, tail);
    if (!ok) return std::unexpected(std::move(ok).error());
    // Starts one past the last possible position because the loop condition decrements before the
    // body runs: a 22-byte file starts at 1 and tests position 0. Going backwards picks the
    // signature nearest the end of the file. When nothing matches, the index has wrapped around,
    // so it must not be used before the null check below.
    std::size_t at = tail_len - kEndSize + 1;
    const std::uint8_t* end = nullptr;
    while (at-- > 0) {
        if (le32(&tail[at]) == kEndSig) {
            end = &tail[at];
            break;
        }
    }
    if (!end) return invalid("could not find the end of the central directory");
    // Turns the index in the tail into a file offset. For a file of 100000 bytes without a
    // comment, the tail begins at 34443 and the index is 65535, giving 99978.
    const std::uint64_t end_pos = file_size - tail_len + at;
    if (le16(end + 4) != 0 || le16(end + 6) != 0) {
        return fail("unsupported Zip archive: multi-disk archives are not supported");
    }
    EndRecord rec{end_pos, le32(end + 12), le32(end + 16)};

    // With no room for a locator before the end record, the archive cannot be ZIP64, and reading
    // there would wrap the offset.
    if (end_pos < kEnd64LocatorSize) return rec;
    std::array<std::uint8_t, kEnd64LocatorSize> loc{};
    ok = read_at(fd, end_pos - kEnd64LocatorSize, loc);
    if (!ok) return std::unexpected(std::move(ok).error());
    if (le32(loc.data()) != kEnd64LocatorSig) return rec;
    const std::uint64_t end64_pos = le64(loc.data() + 8);
    // The first comparison keeps the subtraction in the second from wrapping. Together they
    // require the full 56 bytes of the record to lie before the locator.
    if (end64_pos > end_pos - kEnd64LocatorSize ||
        end_pos - kEnd64LocatorSize - end64_pos < kEnd64Size) {
        return invalid("ZIP64 end record lies outside the archive");
    }
    std::array<std::uint8_t, kEnd64Size> e64{};
    ok = read_at(fd, end64_pos, e64);
    if (!ok) return std::unexpected(std::move(ok).error());
    if (le32(e64.data()) != kEnd64Sig) return invalid("missing ZIP64 end record");
    if (le32(e64.data() + 16) != 0 || le32(e64.data() + 20) != 0) {
        return fail("unsupported Zip archive: multi-disk archives are not supported");
    }
    // The position is now that of the ZIP64 record, since the central directory ends there and not
    // at the plain end record.
    return EndRecord{end64_pos, le64(e64.data() + 40), le64(e64.data() + 48)};
}

// Applies the ZIP64 extended information field to the values that the fixed record marks as
// too large for it.
ReadResult<void> apply_zip64(ZipEntry& e, std::span<const std::uint8_t> extra) {
    // Walks blocks made of a 2-byte id, a 2-byte length and the data. Fewer than 4 leftover bytes
    // are ignored.
    while (extra.size() >= 4) {
        const std::uint16_t id = le16(extra.data());
        const std::uint16_t len = le16(extra.data() + 2);
        if (extra.size() - 4 < len) return invalid("truncated extra field");
        if (id == 0x0001) {
            auto field = extra.subspan(4, len);
            // Consumes the next 8 bytes of the field. The field holds just the values that
            // overflowed, so the order of the calls matters: if only the compressed size is
            // 0xffffffff, the first 8 bytes belong to it.
            auto take = [&](std::uint64_t& value) -> bool {
                if (field.size() < 8) return false;
                value = le64(field.data());
                field = field.subspan(8);
                return true;
            };
            if ((e.uncompressed_size == 0xffffffff && !take(e.uncompressed_size)) ||
                (e.compressed_size == 0xffffffff && !take(e.compressed_size)) ||
                (e.header_offset == 0xffffffff && !take(e.header_offset))) {
                return invalid("truncated ZIP64 extra field");
            }
            return {};
        }
        extra = extra.subspan(4 + len);
    }
    return {};
}

// Method 9 is absent because it has no Codec; callers must handle it before coming here.
ReadResult<Codec> codec_of(std::uint16_t method) {
    switch (method) {
        case 0:
            return Codec::Stored;
        case 8:
            return Codec::Deflate;
        case 12:
            return Codec::Bzip2;
        case 14:
            return Codec::ZipLzma;
        case 93:
            return Codec::Zstd;
        case 95:
            return Codec::Xz;
        default:
            return std::unexpected(fmt::format(
                "unsupported Zip archive: compression method {} is not supported", method));
    }
}

}  // namespace

std::string decode_cp437(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // The loop variable is unsigned because plain char may be signed, which would turn high bytes
    // into negative table indexes.
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            base::append_utf8(out, kCp437High[c - 0x80]);
        }
    }
    return out;
}

ReadResult<ZipArchive> ZipArchive::open(base::UniqueFd fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
    ZipArchive zip;
    zip.file_size_ = static_cast<std::uint64_t>(st.st_size);
    auto end = find_end(fd.get(), zip.file_size_);
    if (!end) return std::unexpected(std::move(end).error());

    // The central directory ends where the end record begins; anything before the offsets that
    // the archive records is a prefix (a self-extractor stub) that every offset skips.
    if (end->cd_size > end->position || end->cd_offset > end->position - end->cd_size) {
        return invalid("central directory lies outside the archive");
    }
    // Example: a directory of 300 bytes ending at 1500 starts at 1200; if the archive records its
    // offset as 1000, the prefix is 200 bytes. The check above keeps both subtractions from
    // wrapping.
    zip.base_ = end->position - end->cd_size - end->cd_offset;
    // The same check bounds this allocation by the file's size.
    std::vector<std::uint8_t> cd(end->cd_size);
    auto ok = read_at(fd.get(), zip.base_ + end->cd_offset, cd);
    if (!ok) return std::unexpected(std::move(ok).error());

    std::span<const std::uint8_t> rest(cd);
    // The directory's length ends the loop; the entry count in the end record is not consulted.
    // Bytes that do not form a complete header make the open fail, and an empty directory gives an
    // archive without entries.
    while (!rest.empty()) {
        if (rest.size() < kCentralSize || le32(rest.data()) != kCentralSig) {
            return invalid("invalid central directory file header");
        }
        const std::uint8_t* h = rest.data();
        const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30),
                          comment_len = le16(h + 32);
        if (rest.size() - kCentralSize < name_len + extra_len + comment_len) {
            return invalid("truncated central directory file header");
        }
        ZipEntry e;
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.crc32 = le32(h + 16);
        e.compressed_size = le32(h + 20);
        e.uncompressed_size = le32(h + 24);
        e.header_offset = le32(h + 42);
        const std::string_view raw(reinterpret_cast<const char*>(h + kCentralSize), name_len);
        e.name = (e.flags & 0x0800) ? base::to_utf8_lossy(raw) : decode_cp437(raw);
        // Must run after the 32-bit fields are stored, because it recognises the values to replace
        // by their 0xffffffff marker.
        ok = apply_zip64(e, rest.subspan(kCentralSize + name_len, extra_len));
        if (!ok) return std::unexpected(std::move(ok).error());
        zip.entries_.push_back(std::move(e));
        rest = rest.subspan(kCentralSize + name_len + extra_len + comment_len);
    }
    // The descriptor moves into the archive only on success; on earlier returns it stays with the
    // parameter.
    zip.fd_ = std::move(fd);
    return zip;
}

// An index past the end throws from at() instead of returning an error.
ReadResult<std::unique_ptr<ZipEntryReader>> ZipArchive::open_entry(std::size_t index) const {
    const ZipEntry& e = entries_.at(index);
    if (e.encrypted() || e.method == 99) {
        return fail("unsupported Zip archive: password required to decrypt file");
    }
    // Refuses an unsupported method before anything is read from the file. Method 9 passes because
    // init builds its decoder directly.
    if (e.method != 9) {
        auto codec = codec_of(e.method);
        if (!codec) return std::unexpected(std::move(codec).error());
    }
    std::array<std::uint8_t, kLocalSize> h{};
    if (e.header_offset > file_size_ - base_ || file_size_ - base_ - e.header_offset < kLocalSize) {
        return invalid("local file header lies outside the archive");
    }
    const std::uint64_t header = base_ + e.header_offset;
    auto ok = read_at(fd_.get(), header, h);
    if (!ok) return std::unexpected(std::move(ok).error());
    if (le32(h.data()) != kLocalSig) return invalid("invalid local file header");
    // The name and extra lengths are taken from the local header, as its extra field may differ
    // from the central one. A header at 200 with a 5-byte name and 28 extra bytes puts the data at
    // 200 + 30 + 5 + 28 = 263.
    const std::uint64_t data = header + kLocalSize + le16(h.data() + 26) + le16(h.data() + 28);
    if (data > file_size_ || file_size_ - data < e.compressed_size) {
        return invalid("entry data lies outside the archive");
    }
    auto reader = std::make_unique<ZipEntryReader>(fd_.get(), data, e);
    ok = reader->init();
    if (!ok) return std::unexpected(std::move(ok).error());
    return reader;
}

ZipEntryReader::ZipEntryReader(int fd, std::uint64_t data_offset, const ZipEntry& entry)
    : source_(fd, data_offset, entry.compressed_size),
      method_(entry.method),
      flags_(entry.flags),
      expected_crc_(entry.crc32),
      expected_size_(entry.uncompressed_size) {}

// Creates the decoder, which read uses without a check. The decoder draws on source_, which is
// declared before decoder_ and so is destroyed after it.
ReadResult<void> ZipEntryReader::init() {
    if (method_ == 9) {
        decoder_ = std::make_unique<Deflate64Decoder>(source_);
        return {};
    }
    auto codec = codec_of(method_);
    if (!codec) return std::unexpected(std::move(codec).error());
    DecoderOptions options;
    // Bit 1 marks an LZMA stream that ends with its end marker; otherwise the size ends it.
    if (!(flags_ & 0x0002)) options.lzma_size = expected_size_;
    auto decoder = make_decoder(*codec, source_, options);
    if (!decoder) return std::unexpected(std::move(decoder).error());
    decoder_ = std::move(*decoder);
    return {};
}

// A count of 0 is taken as the end of the entry and triggers the final checks, so the caller
// should pass a non-empty span and stop at the first error. A caller that stops before the 0 has
// not had the checksum verified.
ReadResult<std::size_t> ZipEntryReader::read(std::span<std::uint8_t> out) {
    // Never ask for more than the entry may still hold, plus one byte to notice an overrun.
    if (expected_size_ - total_ < out.size()) {
        // With 10 bytes expected and 8 read, a large buffer is cut to 3 bytes, so a third byte
        // would show the overrun. The condition above ensures the extra byte still fits in the
        // span.
        out = out.first(static_cast<std::size_t>(expected_size_ - total_ + 1));
    }
    auto n = decoder_->read(out);
    if (!n) return n;
    total_ += *n;
    if (total_ > expected_size_) return fail("entry is larger than its recorded size");
    // Continues the running checksum, which starts at 0 as zlib's CRC-32 does. The size check
    // comes first, so bytes of an overrun are never returned.
    crc_ = static_cast<std::uint32_t>(::crc32_z(crc_, out.data(), *n));
    if (*n == 0) {
        // The checksum is compared before the size, so a shortened entry normally reports the
        // checksum error.
        if (crc_ != expected_crc_) return fail("invalid checksum");
        if (total_ != expected_size_) return fail("entry is smaller than its recorded size");
    }
    return n;
}

}  // namespace kelvane::utils
