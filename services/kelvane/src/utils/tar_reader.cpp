/*
 * Reads a tar archive as a forward-only stream from a Decoder, through one buffer that every read
 * shares. next() steps over what is left of the previous entry, collects any extension headers
 * into a Pending, and returns the following real entry with those values laid over its header
 * fields. The caller may then take the entry's bytes with data(), in pieces, or call next() again
 * without reading them. `data_left_` and `padding_` carry the position inside the current entry
 * between these calls, while `pos_` and `len_` mark the unread part of the buffer. Malformed or
 * truncated input comes back as a ReadError.
 */
#include "utils/tar_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kelvane::utils {
namespace {

constexpr std::size_t kBlock = 512;

std::unexpected<ReadError> fail(std::string_view what) { return std::unexpected(ReadError(what)); }

// An octal field (leading spaces, digits, then NUL or space) or a GNU base-256 one (top bit of
// the first byte set; 0xff first means a negative number in two's complement).
ReadResult<std::int64_t> parse_number(std::span<const std::uint8_t> f) {
    // The field must not be empty, since its first byte is read unchecked. Example of base 256:
    // 0x80, zeros, then 0x01 0x00 gives 256; twelve bytes of 0xff give -1.
    if (f[0] & 0x80) {
        const bool negative = f[0] == 0xff;
        std::uint64_t v = negative ? ~0ull : 0;
        for (std::size_t i = 0; i < f.size(); ++i) {
            const std::uint8_t b = i == 0 ? (negative ? 0xff : f[0] & 0x7f) : f[i];
            // Checked before each shift by 8: a positive value needs its top 9 bits clear and a
            // negative one needs them all set, so the sign bit of the 64-bit result stays right.
            if (!negative && (v >> 55) != 0) return fail("number too large");
            if (negative && (v >> 55) != 0x1ff) return fail("number too large");
            v = v << 8 | b;
        }
        return static_cast<std::int64_t>(v);
    }
    std::size_t i = 0;
    while (i < f.size() && f[i] == ' ') ++i;
    std::uint64_t v = 0;
    // Stops at the first NUL or space and ignores the rest. "0000644" gives 420, and a blank field
    // gives 0.
    for (; i < f.size() && f[i] != 0 && f[i] != ' '; ++i) {
        if (f[i] < '0' || f[i] > '7') return fail("invalid octal number");
        // With the top 4 bits clear, shifting by 3 keeps the value below 2^63, so the cast to
        // signed cannot turn it negative.
        if (v >> 60) return fail("number too large");
        v = v << 3 | (f[i] - '0');
    }
    return static_cast<std::int64_t>(v);
}

// For sizes, offsets, modes and the checksum. The modification time uses parse_number() directly,
// because it may lie before 1970.
ReadResult<std::uint64_t> parse_unsigned(std::span<const std::uint8_t> f) {
    auto v = parse_number(f);
    if (!v) return std::unexpected(std::move(v).error());
    if (*v < 0) return fail("negative number");
    return static_cast<std::uint64_t>(*v);
}

// A name that fills its whole field has no NUL; find() then returns the end and all bytes are
// kept.
std::string field_text(std::span<const std::uint8_t> f) {
    const auto end = std::find(f.begin(), f.end(), std::uint8_t{0});
    return std::string(f.begin(), end);
}

bool all_zero(std::span<const std::uint8_t> f) {
    return std::all_of(f.begin(), f.end(), [](std::uint8_t b) { return b == 0; });
}

// The sum covers the whole header with the checksum field itself, bytes 148 to 155, counted as
// spaces. Some old tar programs added the bytes as signed chars, so either sum is accepted: a byte
// 0xC3 adds 195 to one and -61 to the other. An unreadable checksum field counts as a mismatch.
bool checksum_matches(std::span<const std::uint8_t, kBlock> h) {
    auto stored = parse_unsigned(h.subspan(148, 8));
    if (!stored) return false;
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        const std::uint8_t b = (i >= 148 && i < 156) ? ' ' : h[i];
        unsigned_sum += b;
        signed_sum += static_cast<std::int8_t>(b);
    }
    return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

ReadResult<std::uint64_t> parse_decimal(std::string_view s) {
    if (s.empty()) return fail("malformed PAX number");
    std::uint64_t v = 0;
    for (char c : s) {
        // The bound leaves room for a digit 9, so `v * 10 + digit` cannot wrap.
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return fail("malformed PAX number");
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// PAX times may carry a fraction and a sign; whole seconds are kept.
ReadResult<std::int64_t> parse_pax_time(std::string_view s) {
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    // Cutting the fraction rounds toward zero: "-1.5" becomes -1. With no digits before the point,
    // parse_decimal() fails on the empty text.
    s = s.substr(0, s.find('.'));
    auto v = parse_decimal(s);
    if (!v || *v > static_cast<std::uint64_t>(INT64_MAX)) return fail("malformed PAX time");
    return negative ? -static_cast<std::int64_t>(*v) : static_cast<std::int64_t>(*v);
}

// Values from extension headers, waiting for the entry they describe. An unset optional means "use
// the header field", which differs from a value that is present but empty or 0.
struct Pending {
    std::optional<std::string> long_name;
    std::optional<std::string> long_link;
    std::optional<std::string> pax_path;
    std::optional<std::string> pax_link;
    std::optional<std::uint64_t> pax_size;
    std::optional<std::int64_t> pax_mtime;
};

// Each record is "LEN key=value" plus a newline, where LEN counts the whole record, its own digits
// included. In "14 path=a.txt\n" the space is at 2, so the record text is the 14 - 2 - 1 = 11
// bytes after it. Unknown keys are ignored, and a repeated key keeps its last value.
ReadResult<void> parse_pax(std::string_view rest, Pending& p) {
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) return fail("malformed PAX header");
        auto len = parse_decimal(rest.substr(0, space));
        // A length above space + 1 leaves at least one byte in the record, which back() below
        // needs.
        if (!len || *len <= space + 1 || *len > rest.size()) return fail("malformed PAX header");
        std::string_view record = rest.substr(space + 1, *len - space - 1);
        rest.remove_prefix(*len);
        if (record.back() != '\n') return fail("malformed PAX header");
        record.remove_suffix(1);
        // The first '=' splits the record, so a value may itself contain '=' or newlines.
        const auto eq = record.find('=');
        if (eq == std::string_view::npos) return fail("malformed PAX header");
        const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") {
            p.pax_path = std::string(value);
        } else if (key == "linkpath") {
            p.pax_link = std::string(value);
        } else if (key == "size") {
            auto v = parse_decimal(value);
            if (!v) return std::unexpected(std::move(v).error());
            p.pax_size = *v;
        } else if (key == "mtime") {
            auto v = parse_pax_time(value);
            if (!v) return std::unexpected(std::move(v).error());
            p.pax_mtime = *v;
        }
    }
    return {};
}

// Adds the non-empty (offset, length) pairs of a sparse map to `entry`.
ReadResult<void> add_chunks(std::span<const std::uint8_t> map, std::size_t count, TarEntry& entry) {
    // A pair takes 24 bytes: 12 for the offset, 12 for the length. It is skipped as unused only
    // when all of them are NUL; a zero length written in digits is checked and stored like the
    // others.
    for (std::size_t i = 0; i < count; ++i) {
        auto pair = map.subspan(i * 24, 24);
        if (all_zero(pair)) continue;
        auto offset = parse_unsigned(pair.subspan(0, 12));
        if (!offset) return std::unexpected(std::move(offset).error());
        auto length = parse_unsigned(pair.subspan(12, 12));
        if (!length) return std::unexpected(std::move(length).error());
        // Chunks must ascend without overlap and end within real_size, so real_size has to be set
        // before this call. Testing the length first keeps the subtraction from wrapping: with
        // real_size 1000, offset 900 and length 200 fail because 900 > 800.
        const std::uint64_t previous_end =
            entry.chunks.empty() ? 0 : entry.chunks.back().offset + entry.chunks.back().length;
        if (*offset < previous_end || *length > entry.real_size ||
            *offset > entry.real_size - *length) {
            return fail("invalid sparse map");
        }
        // Counts the chunks of the whole entry, not of this call, so a long chain of extension
        // blocks is bounded too.
        if (entry.chunks.size() >= TarReader::kMaxSparseChunks) return fail("sparse map too long");
        entry.chunks.push_back({*offset, *length});
    }
    return {};
}

}  // namespace

TarReader::TarReader(Decoder& in) : in_(in), buffer_(256 * 1024) {}

// Overwrites the buffer, so it may be called only when `pos_ == len_`. A result of 0 means the
// input has ended; on an error the positions stay as they were.
ReadResult<std::size_t> TarReader::fill() {
    auto n = in_.read(buffer_);
    if (!n) return n;
    pos_ = 0;
    len_ = *n;
    return n;
}

// Returns false only when the input ends exactly between blocks; an end inside a block is an
// error. A block may straddle a refill: with 100 bytes left, those are copied first and the other
// 412 come from the next fill.
ReadResult<bool> TarReader::read_block(std::span<std::uint8_t, 512> block) {
    std::size_t got = 0;
    while (got < block.size()) {
        if (pos_ == len_) {
            auto n = fill();
            if (!n) return std::unexpected(std::move(n).error());
            if (*n == 0) {
                if (got == 0) return false;
                return fail("unexpected end of archive");
            }
        }
        const std::size_t k = std::min(len_ - pos_, block.size() - got);
        std::memcpy(block.data() + got, buffer_.data() + pos_, k);
        pos_ += k;
        got += k;
    }
    return true;
}

ReadResult<void> TarReader::skip(std::uint64_t n) {
    while (n > 0) {
        if (pos_ == len_) {
            auto got = fill();
            if (!got) return std::unexpected(std::move(got).error());
            if (*got == 0) return fail("unexpected end of archive");
        }
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(len_ - pos_, n));
        pos_ += k;
        n -= k;
    }
    return {};
}

ReadResult<std::string> TarReader::read_metadata(std::uint64_t size) {
    // Checked before reserve(), so a size claimed by a header cannot force a huge allocation.
    if (size > kMaxMetadata) return fail("extended header too long");
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    std::uint64_t left = size;
    while (left > 0) {
        if (pos_ == len_) {
            auto got = fill();
            if (!got) return std::unexpected(std::move(got).error());
            if (*got == 0) return fail("unexpected end of archive");
        }
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(len_ - pos_, left));
        text.append(reinterpret_cast<const char*>(buffer_.data() + pos_), k);
        pos_ += k;
        left -= k;
    }
    // Data is padded to whole blocks: 1000 bytes are followed by 24 of padding. The outer modulo
    // gives 0 instead of 512 for an exact multiple.
    auto ok = skip((kBlock - size % kBlock) % kBlock);
    if (!ok) return std::unexpected(std::move(ok).error());
    return text;
}

// Returns a view into the shared buffer, valid only until the next call that refills it. It may
// hold fewer than `max` bytes, so callers loop; an empty view means the entry's data is finished,
// or that `max` was 0.
ReadResult<std::span<const std::uint8_t>> TarReader::data(std::uint64_t max) {
    if (data_left_ == 0 || max == 0) return std::span<const std::uint8_t>();
    if (pos_ == len_) {
        auto got = fill();
        if (!got) return std::unexpected(std::move(got).error());
        if (*got == 0) return fail("unexpected end of archive");
    }
    const auto k =
        static_cast<std::size_t>(std::min<std::uint64_t>({len_ - pos_, data_left_, max}));
    std::span<const std::uint8_t> chunk(buffer_.data() + pos_, k);
    pos_ += k;
    data_left_ -= k;
    return chunk;
}

ReadResult<std::optional<TarEntry>> TarReader::next() {
    if (ended_) return std::nullopt;
    // Whatever the caller left unread must be passed first, or the next header would be read from
    // the middle of the data.
    auto skipped = skip(data_left_ + padding_);
    if (!skipped) return std::unexpected(std::move(skipped).error());
    data_left_ = padding_ = 0;

    Pending pending;
    std::array<std::uint8_t, kBlock> h{};
    while (true) {
        auto got = read_block(h);
        if (!got) return std::unexpected(std::move(got).error());
        // A single zero block is enough to end the archive, and so is input that stops at a block
        // boundary. `ended_` makes later calls return nothing without reading on.
        if (!*got || all_zero(h)) {
            ended_ = true;
            return std::nullopt;
        }
        if (!checksum_matches(h)) return fail("header checksum mismatch");
        const auto header = std::span<const std::uint8_t>(h);
        const char type = static_cast<char>(h[156]);
        auto size = parse_unsigned(header.subspan(124, 12));
        if (!size) return std::unexpected(std::move(size).error());

        // GNU long name ('L'), long link ('K') and PAX ('x') headers describe the entry after
        // them, so their values gather in `pending` until a real entry arrives. A global header
        // ('g') is read only to get past its data; its records are not applied.
        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            auto meta = read_metadata(*size);
            if (!meta) return std::unexpected(std::move(meta).error());
            if (type == 'L' || type == 'K') {
                std::string text = meta->substr(0, meta->find('\0'));
                (type == 'L' ? pending.long_name : pending.long_link) = std::move(text);
            } else if (type == 'x') {
                auto ok = parse_pax(*meta, pending);
                if (!ok) return std::unexpected(std::move(ok).error());
            }
            continue;
        }

        TarEntry e;
        e.type = type;
        // The prefix field exists only in this format. GNU headers carry a different magic and use
        // the bytes from 345 on for other fields, so they must not be joined to the name.
        e.ustar = std::memcmp(&h[257], "ustar\0", 6) == 0 && h[263] == '0' && h[264] == '0';
        std::string name = field_text(header.subspan(0, 100));
        if (e.ustar) {
            std::string prefix = field_text(header.subspan(345, 155));
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        // A GNU long name wins over a PAX path, and both win over the header's own field. The link
        // target below follows the same order.
        e.path = pending.long_name  ? *pending.long_name
                 : pending.pax_path ? *pending.pax_path
                                    : std::move(name);
        e.link = pending.long_link  ? *pending.long_link
                 : pending.pax_link ? *pending.pax_link
                                    : field_text(header.subspan(157, 100));
        auto mode = parse_unsigned(header.subspan(100, 8));
        if (!mode) return std::unexpected(std::move(mode).error());
        e.mode = static_cast<std::uint32_t>(*mode);
        if (pending.pax_mtime) {
            e.mtime = *pending.pax_mtime;
        } else {
            auto mtime = parse_number(header.subspan(136, 12));
            if (!mtime) return std::unexpected(std::move(mtime).error());
            e.mtime = *mtime;
        }
        // The PAX size replaces the header's, and it then decides how many bytes data() hands out
        // and next() skips.
        e.size = pending.pax_size.value_or(*size);

        if (type == 'S') {
            e.sparse = true;
            // GNU sparse layout: four map pairs at 386, a flag at 482 saying that more follow, and
            // the expanded size at 483.
            auto real = parse_unsigned(header.subspan(483, 12));
            if (!real) return std::unexpected(std::move(real).error());
            e.real_size = *real;
            auto ok = add_chunks(header.subspan(386, 96), 4, e);
            if (!ok) return std::unexpected(std::move(ok).error());
            bool extended = h[482] != 0;
            std::array<std::uint8_t, kBlock> ext{};
            // Extension blocks stand between the header and the data and are not part of e.size,
            // so they must be consumed here. Each holds 21 pairs (504 bytes) and then its own
            // continuation flag.
            while (extended) {
                auto more = read_block(ext);
                if (!more) return std::unexpected(std::move(more).error());
                if (!*more) return fail("unexpected end of archive");
                ok = add_chunks(std::span<const std::uint8_t>(ext).first(504), 21, e);
                if (!ok) return std::unexpected(std::move(ok).error());
                extended = ext[504] != 0;
            }
            // The data holds only the chunks, back to back: chunks of 512 and 100 bytes need a
            // size of at least 612. The sum cannot wrap, since the chunks do not overlap and lie
            // within real_size.
            std::uint64_t stored = 0;
            for (const auto& c : e.chunks) stored += c.length;
            if (stored > e.size) return fail("sparse map larger than the entry's data");
        }
        // Sets up data() and the skip in the following next(). A size of 700 leaves 324 bytes of
        // padding.
        data_left_ = e.size;
        padding_ = (kBlock - e.size % kBlock) % kBlock;
        return e;
    }
}

}  // namespace kelvane::utils
