// Archives made at test time for the archive tests: a tiny zip writer (every method we read, the
// ZIP64 form, wrong CRCs and flags on request), a tiny tar writer (ustar or pre-ustar headers,
// any type flag, GNU long names) with gzip, a scratch directory and helpers to run the
// system's archivers.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace archive_test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with all its content.
class Scratch {
public:
    // mkdtemp replaces the six X's in `templ` with a unique suffix, so the string must be
    // writable, and it is copied to root_ only once it holds the real name.
    Scratch() {
        std::string templ = (fs::temp_directory_path() / "kelvane-archive-XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        root_ = templ;
    }
    ~Scratch() {
        // The error_code overloads keep the filesystem calls from throwing, because an exception
        // leaving a destructor would end the test program.
        std::error_code ec;
        // Directories unpacked read-only must be made writable before they can be emptied.
        for (auto it = fs::recursive_directory_iterator(root_, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // chmod follows symbolic links, so a link to a directory is skipped; otherwise the
            // target's mode would change, even outside the scratch directory. A directory is
            // changed when it is visited, before the iterator steps into it.
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        }
        fs::remove_all(root_, ec);
    }
    // The destructor deletes the directory, so a copy would delete it while the other object still
    // uses it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& root() const { return root_; }
    fs::path operator/(const std::string& name) const { return root_ / name; }

private:
    fs::path root_;
};

// The parent directory must exist already. A file that cannot be opened leaves the stream in a
// failed state, so this check throws for that case as well.
inline void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Compressible but not trivial text of `size` bytes.
inline std::string sample_text(std::size_t size, std::uint32_t seed = 1) {
    static const char* words[] = {"kelvane", "service", "archive ", "entry", "\n",  "stream",
                                  "window",  "1234",    "deflate",  "::",    "zip", "tar\t"};
    std::string out;
    // The xorshift steps below never leave zero, so 1 is added: seed 0 starts at 1. Unsigned
    // arithmetic wraps, which makes the text the same on every run for a given seed.
    std::uint32_t x = seed * 2654435761u + 1;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out += words[x % 12];
        // Now and then the top eight bits go in as one raw byte, so the result may hold any byte,
        // zero included.
        if (x % 7 == 0) out.push_back(static_cast<char>(x >> 24));
    }
    // The last word can run past the wanted length; the cut makes the size exact.
    out.resize(size);
    return out;
}

// Gives the wait status of the shell, which is 0 only when the command ended with exit code 0.
inline int run(const std::string& command) { return std::system(command.c_str()); }

// Quotes a path for the shell; the path must not contain a single quote itself.
inline std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// ---- zip ---------------------------------------------------------------------------------------

struct ZipItem {
    // Written as it stands, so slashes, dot-dots and bytes that are not UTF-8 reach the reader
    // unchanged. A directory is an item whose name ends with "/".
    std::string name;
    std::string data;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    // The upper 16 bits hold the Unix file type and mode, for example 0100755u << 16 for an
    // executable regular file.
    std::uint32_t external_attributes = 0;
    std::optional<std::uint32_t> crc;  // written in place of the true CRC-32
};

// Gives the bytes that follow a local header for the given method. Deflate64 (method 9) has no
// branch, so tests that need it call 7-Zip instead.
inline std::string compress_for_zip(std::uint16_t method, const std::string& data) {
    std::string out;
    switch (method) {
        case 0:
            return data;
        case 8: {
            z_stream z{};
            // Negative window bits ask zlib for a raw deflate stream without its header and
            // checksum, which is the form zip stores.
            deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            // The bound depends on the settings made by deflateInit2, so it is asked for
            // afterwards. With that much room a single Z_FINISH call completes the stream.
            out.resize(deflateBound(&z, data.size()));
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            z.avail_in = static_cast<uInt>(data.size());
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, Z_FINISH);
            out.resize(z.total_out);
            deflateEnd(&z);
            return out;
        }
        case 12: {
            // bzip2 asks for room for the input plus 1% plus 600 bytes: 6 bytes of data get 606.
            // `len` goes in as the capacity and comes back as the used length.
            unsigned len = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
            out.resize(len);
            BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                     static_cast<unsigned>(data.size()), 9, 0, 0);
            out.resize(len);
            return out;
        }
        case 14: {
            // An .lzma stream (13-byte header, end marker) re-headed the way zip stores it.
            lzma_stream s = LZMA_STREAM_INIT;
            lzma_options_lzma opt;
            lzma_lzma_preset(&opt, 6);
            if (lzma_alone_encoder(&s, &opt) != LZMA_OK) throw std::runtime_error("lzma");
            std::string alone(data.size() + data.size() / 2 + 1024, '\0');
            s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
            s.avail_in = data.size();
            s.next_out = reinterpret_cast<std::uint8_t*>(alone.data());
            s.avail_out = alone.size();
            // LZMA_OK means there is more to do; a finished stream answers LZMA_STREAM_END, which
            // ends the loop.
            while (lzma_code(&s, LZMA_FINISH) == LZMA_OK) {
            }
            alone.resize(s.total_out);
            lzma_end(&s);
            // The .lzma header is 5 property bytes and an 8-byte size. Zip wants a 4-byte prefix,
            // whose last two bytes give the property length 5, then the properties and the data,
            // so bytes 5 to 12 are dropped. The explicit 4 keeps the prefix's zero byte.
            out = std::string("\x10\x02\x05\x00", 4) + alone.substr(0, 5) + alone.substr(13);
            return out;
        }
        case 95: {
            out.resize(lzma_stream_buffer_bound(data.size()));
            std::size_t pos = 0;
            (void)lzma_easy_buffer_encode(
                6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size());
            out.resize(pos);
            return out;
        }
        case 93: {
            out.resize(ZSTD_compressBound(data.size()));
            // The arguments are evaluated before the outer resize shrinks the buffer, so the
            // compressor still sees the full capacity.
            out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
            return out;
        }
        default:
            throw std::runtime_error("no compressor for this method");
    }
}

// Little-endian, as zip demands: 0x1234 becomes 34 12. Higher bits of `v` are dropped.
inline void put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v));
    s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}
inline void put64(std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}

// A zip archive of `items`; with `zip64` every size and offset goes through the ZIP64 records.
inline std::string make_zip(const std::vector<ZipItem>& items, bool zip64 = false) {
    // Local headers and data go to `out` while the directory grows in `central`; it is appended
    // after the last entry, when every offset is known.
    std::string out, central;
    for (const auto& item : items) {
        const std::string packed = compress_for_zip(item.method, item.data);
        // Taken over the unpacked data. A replacement value goes into both headers, so they agree
        // with each other and only a check of the content can notice it.
        const std::uint32_t crc = item.crc.value_or(
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(item.data.data()),
                                             static_cast<uInt>(item.data.size()))));
        // Bit 1 tells the reader that an LZMA stream finishes with an end marker, which the
        // encoder above writes.
        const std::uint16_t flags = item.flags | (item.method == 14 ? 0x0002 : 0);
        // Must be read before the local header is appended, since it is where that header starts.
        const std::uint64_t offset = out.size();
        std::string extra;
        if (zip64) {
            // The ZIP64 extra field has id 1 and 24 bytes of payload: unpacked size, packed size
            // and offset, 8 bytes each and in this order.
            put16(extra, 0x0001);
            put16(extra, 24);
            put64(extra, item.data.size());
            put64(extra, packed.size());
            put64(extra, offset);
        }
        // All ones in a 32-bit field sends the reader to the ZIP64 extra field for the real value.
        const std::uint32_t csize = zip64 ? 0xffffffff : static_cast<std::uint32_t>(packed.size());
        const std::uint32_t usize =
            zip64 ? 0xffffffff : static_cast<std::uint32_t>(item.data.size());

        put32(out, 0x04034b50);
        put16(out, zip64 ? 45 : 20);
        put16(out, flags);
        put16(out, item.method);
        put32(out, 0);  // time and date
        put32(out, crc);
        put32(out, csize);
        put32(out, usize);
        put16(out, static_cast<std::uint32_t>(item.name.size()));
        put16(out, 0);
        out += item.name;
        out += packed;

        put32(central, 0x02014b50);
        put16(central, 0x031e);  // made by Unix
        put16(central, zip64 ? 45 : 20);
        put16(central, flags);
        put16(central, item.method);
        put32(central, 0);
        put32(central, crc);
        put32(central, csize);
        put32(central, usize);
        put16(central, static_cast<std::uint32_t>(item.name.size()));
        put16(central, static_cast<std::uint32_t>(extra.size()));
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, item.external_attributes);
        put32(central, zip64 ? 0xffffffff : static_cast<std::uint32_t>(offset));
        central += item.name;
        central += extra;
    }
    const std::uint64_t cd_offset = out.size();
    out += central;
    if (zip64) {
        const std::uint64_t end64 = out.size();
        put32(out, 0x06064b50);
        // The record's length leaves out its signature and this field itself: 56 - 12 = 44.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, items.size());
        put64(out, items.size());
        put64(out, central.size());
        put64(out, cd_offset);
        // The locator stands right before the plain end record and points back to the ZIP64 record
        // through `end64`.
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, end64);
        put32(out, 1);
    }
    // Without a comment this record is 22 bytes long and is the last thing in the archive.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64 ? 0xffff : static_cast<std::uint32_t>(items.size()));
    put16(out, zip64 ? 0xffff : static_cast<std::uint32_t>(items.size()));
    put32(out, zip64 ? 0xffffffff : static_cast<std::uint32_t>(central.size()));
    put32(out, zip64 ? 0xffffffff : static_cast<std::uint32_t>(cd_offset));
    put16(out, 0);
    return out;
}

// ---- tar ---------------------------------------------------------------------------------------

struct TarItem {
    std::string name;
    // '0' is a regular file, '1' a hard link, '2' a symbolic link, '5' a directory, '6' a fifo and
    // 'L' a GNU long name.
    char type = '0';
    std::string data;
    std::string link;
    std::uint32_t mode = 0644;
    std::int64_t mtime = 1700000000;
    bool ustar = true;  // false: a pre-ustar (v7) header
};

// Writes width - 1 digits padded with zeros and leaves the last byte alone: width 8 and mode 0644
// give "0000644". The value must fit into that many octal digits.
inline void put_octal(char* field, std::size_t width, std::uint64_t value) {
    std::string digits = value == 0 ? "0" : "";
    for (; value; value >>= 3) digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    digits.insert(0, width - 1 - digits.size(), '0');
    std::memcpy(field, digits.data(), width - 1);
}

inline std::string tar_header(const TarItem& item, std::uint64_t size) {
    std::string h(512, '\0');
    // A longer name is cut here; the full one then comes from the long-name entry that make_tar
    // puts in front.
    std::memcpy(h.data(), item.name.data(), std::min<std::size_t>(item.name.size(), 100));
    put_octal(&h[100], 8, item.mode);
    put_octal(&h[108], 8, 0);
    put_octal(&h[116], 8, 0);
    put_octal(&h[124], 12, size);
    put_octal(&h[136], 12, static_cast<std::uint64_t>(item.mtime));
    h[156] = item.type;
    std::memcpy(&h[157], item.link.data(), std::min<std::size_t>(item.link.size(), 100));
    // The literal is written in two parts because "\000" would be read as a single octal escape.
    // Without these 8 bytes the header counts as pre-ustar.
    if (item.ustar)
        std::memcpy(&h[257],
                    "ustar\0"
                    "00",
                    8);
    // The checksum is defined over the header with its own field filled with spaces, so this must
    // come after every other field and before the sum.
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six digits are enough, as 512 bytes of 255 add up to 130560, or 377000 in octal. The two
    // bytes after them stay spaces.
    put_octal(&h[148], 7, sum);
    return h;
}

// Items whose name does not fit the header's 100 bytes get a GNU long-name entry before them.
// Without `end` the two zero blocks that close the archive are left out, so that pieces can be
// concatenated.
inline std::string make_tar(const std::vector<TarItem>& items, bool end = true) {
    std::string out;
    const auto put = [&](const TarItem& item) {
        out += tar_header(item, item.data.size());
        out += item.data;
        // Data is padded to whole 512-byte blocks: 4 bytes get 508 zeros, while 0 or 512 bytes get
        // none.
        out.append((512 - item.data.size() % 512) % 512, '\0');
    };
    for (const auto& item : items) {
        if (item.name.size() > 100) {
            // The long name travels as the entry's data with a closing zero byte. A name of
            // exactly 100 bytes still fits the header and needs no such entry.
            put({.name = "././@LongLink", .type = 'L', .data = item.name + '\0', .link = ""});
        }
        put(item);
    }
    if (end) out.append(1024, '\0');
    return out;
}

inline std::string gzip(std::string_view data) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer. Empty input still
    // gives a complete gzip member.
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace archive_test
