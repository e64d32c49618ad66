/*
 * Inflates Deflate64 as a resumable state machine: read() runs until the caller's buffer is full
 * or the last block has ended, and unfinished work stays in the members for the next call.
 * Compressed bytes pass through fill() into a 64-bit buffer, from whose low end bits() takes plain
 * fields and decode() takes Huffman symbols. read_header() starts a block and picks the state,
 * building lit_ and dist_ for the coded kinds. Output goes through put(), which also writes the
 * window that later matches copy from.
 */
#include "utils/deflate64.hpp"

#include <algorithm>

namespace kelvane::utils {
namespace {

// A power of two, so `& kMask` wraps a position, even one that went below zero in unsigned
// arithmetic. It equals the largest distance: code 31 gives at most 49153 + 16383 = 65536.
constexpr std::uint32_t kWindow = 1u << 16;
constexpr std::uint32_t kMask = kWindow - 1;
constexpr int kMaxBits = 15;

// Indexed by symbol - 257. Symbol 265 is index 8, base 11 with one extra bit, so it means length
// 11 or 12.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint16_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                     4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

std::unexpected<ReadError> fail(std::string_view what) { return std::unexpected(ReadError(what)); }

// Builds a code from symbol lengths; false when the lengths over-subscribe the code space.
// Incomplete codes are accepted: a code that is never sent is harmless, one that is sent fails.
bool build(Deflate64Decoder::Huffman& h, std::span<const std::uint8_t> lengths) {
    h.count.fill(0);
    h.fast.fill(0);
    for (auto len : lengths) h.count[len]++;
    h.count[0] = 0;
    // `left` counts the codes still free at this length: it doubles with each added bit and loses
    // the codes assigned. Three codes of length 1 give 2 - 3 = -1, one too many.
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        left = (left << 1) - h.count[len];
        if (left < 0) return false;
    }
    // offs[len] is where the symbols of that length begin in `symbol`. Lengths {2, 1, 0, 2} give
    // offs[1] = 0 and offs[2] = 1, hence the order 1, 0, 3 with the codes 0, 10 and 11.
    std::array<std::uint16_t, 16> offs{};
    for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
    for (std::size_t sym = 0; sym < lengths.size(); ++sym) {
        if (lengths[sym]) h.symbol[offs[lengths[sym]]++] = static_cast<std::uint16_t>(sym);
    }
    // Fast table: canonical codes are assigned in (length, symbol) order, which is the order of
    // `symbol`; each code of up to kFastBits bits fills every slot whose low bits are its
    // bit-reversed form.
    std::uint32_t code = 0;
    std::size_t index = 0;
    for (int len = 1; len <= Deflate64Decoder::Huffman::kFastBits; ++len) {
        for (int i = 0; i < h.count[len]; ++i, ++index, ++code) {
            std::uint32_t rev = 0;
            // The first bit of a code is the lowest in bitbuf_, so the code is reversed to serve
            // as an index. In the example above symbol 0 has code 10, reversed 01, and fills slots
            // 1, 5, 9 and so on. The length is at least 1, so a filled slot is never 0.
            for (int b = 0; b < len; ++b) rev |= ((code >> b) & 1u) << (len - 1 - b);
            const auto entry = static_cast<std::uint16_t>(h.symbol[index] << 4 | len);
            for (std::uint32_t slot = rev; slot < h.fast.size(); slot += 1u << len) {
                h.fast[slot] = entry;
            }
        }
        code <<= 1;
    }
    return true;
}

}  // namespace

Deflate64Decoder::Deflate64Decoder(ByteSource& source) : source_(source), window_(kWindow) {}

// Tops the buffer up to more than 56 bits. The end of the source is not an error here: the last
// code may be shorter than the 15 bits decode() likes to have ready, so the callers compare
// bitcnt_ with what they really need.
ReadResult<void> Deflate64Decoder::fill() {
    while (bitcnt_ <= 56) {
        if (in_.empty()) {
            if (source_done_) break;
            // in_ is a view of the source's chunk, so the next one is fetched only when the last
            // byte has been taken.
            auto chunk = source_.next();
            if (!chunk) return std::unexpected(std::move(chunk).error());
            if (chunk->empty()) {
                source_done_ = true;
                break;
            }
            in_ = *chunk;
        }
        bitbuf_ |= std::uint64_t(in_[0]) << bitcnt_;
        bitcnt_ += 8;
        in_ = in_.subspan(1);
    }
    return {};
}

ReadResult<std::uint32_t> Deflate64Decoder::bits(int n) {
    if (bitcnt_ < n) {
        auto ok = fill();
        if (!ok) return std::unexpected(std::move(ok).error());
        if (bitcnt_ < n) return fail("unexpected end of compressed data");
    }
    // n may be 0, for symbols without extra bits: the mask is then 0 and nothing is consumed.
    const auto v = static_cast<std::uint32_t>(bitbuf_ & ((1ull << n) - 1));
    bitbuf_ >>= n;
    bitcnt_ -= n;
    return v;
}

ReadResult<int> Deflate64Decoder::decode(const Huffman& h) {
    if (bitcnt_ < kMaxBits) {
        auto ok = fill();
        if (!ok) return std::unexpected(std::move(ok).error());
    }
    int len = 0;
    int sym = -1;
    // Past the end of the input the missing bits read as zero and can match a code; the check of
    // len against bitcnt_ below rejects that.
    const std::uint16_t entry = h.fast[bitbuf_ & ((1u << Huffman::kFastBits) - 1)];
    if (entry != 0) {
        len = entry & 15;
        sym = entry >> 4;
    } else {
        // Canonical search for codes not in the fast table. `first` is the lowest code of length l
        // and `index` the position of its symbol; both are sums over the shorter lengths, so the
        // walk starts at 1. With the codes 0, 10 and 11, the bits 1, 1 miss at length 1, then give
        // code = 3, first = 2, index = 1 and so symbol[2].
        int code = 0, first = 0, index = 0;
        for (int l = 1; l <= kMaxBits; ++l) {
            code |= static_cast<int>((bitbuf_ >> (l - 1)) & 1);
            const int count = h.count[l];
            if (code - count < first) {
                len = l;
                sym = h.symbol[index + (code - first)];
                break;
            }
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        if (sym < 0) return fail("corrupt Deflate64 stream: invalid code");
    }
    if (len > bitcnt_) return fail("unexpected end of compressed data");
    bitbuf_ >>= len;
    bitcnt_ -= len;
    return sym;
}

ReadResult<void> Deflate64Decoder::read_dynamic_tables() {
    auto hlit = bits(5);
    if (!hlit) return std::unexpected(std::move(hlit).error());
    auto hdist = bits(5);
    if (!hdist) return std::unexpected(std::move(hdist).error());
    auto hclen = bits(4);
    if (!hclen) return std::unexpected(std::move(hclen).error());
    const std::uint32_t nlen = *hlit + 257, ndist = *hdist + 1, ncode = *hclen + 4;

    std::array<std::uint8_t, 19> code_lengths{};
    for (std::uint32_t i = 0; i < ncode; ++i) {
        auto l = bits(3);
        if (!l) return std::unexpected(std::move(l).error());
        code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(*l);
    }
    Huffman lencode;
    if (!build(lencode, code_lengths))
        return fail("corrupt Deflate64 stream: invalid code lengths");

    // nlen is at most 288 and ndist at most 32. Both sets are read as one run, since a repeat may
    // cross from the first into the second.
    std::array<std::uint8_t, 288 + 32> lengths{};
    std::uint32_t index = 0;
    while (index < nlen + ndist) {
        auto sym = decode(lencode);
        if (!sym) return std::unexpected(std::move(sym).error());
        if (*sym < 16) {
            lengths[index++] = static_cast<std::uint8_t>(*sym);
            continue;
        }
        std::uint8_t value = 0;
        std::uint32_t repeat = 0;
        if (*sym == 16) {
            if (index == 0) return fail("corrupt Deflate64 stream: repeat with no first length");
            value = lengths[index - 1];
            auto r = bits(2);
            if (!r) return std::unexpected(std::move(r).error());
            repeat = 3 + *r;
        } else if (*sym == 17) {
            auto r = bits(3);
            if (!r) return std::unexpected(std::move(r).error());
            repeat = 3 + *r;
        } else {
            auto r = bits(7);
            if (!r) return std::unexpected(std::move(r).error());
            repeat = 11 + *r;
        }
        if (index + repeat > nlen + ndist)
            return fail("corrupt Deflate64 stream: too many lengths");
        while (repeat--) lengths[index++] = value;
    }
    // Without a code for symbol 256 the block could not end. nlen is at least 257, so this entry
    // belongs to the literal set.
    if (lengths[256] == 0) return fail("corrupt Deflate64 stream: missing end-of-block code");
    if (!build(lit_, std::span(lengths.data(), nlen)) ||
        !build(dist_, std::span(lengths.data() + nlen, ndist))) {
        return fail("corrupt Deflate64 stream: invalid code lengths");
    }
    return {};
}

ReadResult<void> Deflate64Decoder::read_header() {
    auto head = bits(3);
    if (!head) return std::unexpected(std::move(head).error());
    last_block_ = (*head & 1) != 0;
    switch (*head >> 1) {
        case 0: {
            // Stored: skip to the byte boundary, then LEN and its complement.
            const int drop = bitcnt_ % 8;
            // fill() adds whole bytes, so the remainder is what is left of the current byte. With
            // 64 bits loaded, the 3 header bits leave 61: 5 are dropped and seven whole bytes stay
            // buffered.
            bitbuf_ >>= drop;
            bitcnt_ -= drop;
            auto len = bits(16);
            if (!len) return std::unexpected(std::move(len).error());
            auto nlen = bits(16);
            if (!nlen) return std::unexpected(std::move(nlen).error());
            if ((*len ^ 0xffffu) != *nlen)
                return fail("corrupt Deflate64 stream: invalid stored block");
            stored_left_ = *len;
            state_ = State::Stored;
            return {};
        }
        case 1: {
            std::array<std::uint8_t, 288 + 32> lengths{};
            std::fill(lengths.begin(), lengths.begin() + 144, 8);
            std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
            std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
            std::fill(lengths.begin() + 280, lengths.begin() + 288, 8);
            std::fill(lengths.begin() + 288, lengths.end(), 5);
            // The results need no check, as both sets fill the code space exactly: 24/128 +
            // 152/256 + 112/512 = 1 and 32/32 = 1.
            build(lit_, std::span(lengths.data(), 288));
            build(dist_, std::span(lengths.data() + 288, 32));
            state_ = State::Codes;
            return {};
        }
        case 2: {
            auto ok = read_dynamic_tables();
            if (!ok) return ok;
            state_ = State::Codes;
            return {};
        }
        default:
            return fail("corrupt Deflate64 stream: invalid block type");
    }
}

void Deflate64Decoder::put(std::uint8_t byte, std::uint8_t* out, std::size_t& produced) {
    window_[wpos_] = byte;
    wpos_ = (wpos_ + 1) & kMask;
    out[produced++] = byte;
    // Distances are checked against this count, because the window itself cannot tell written
    // bytes from its initial contents.
    ++total_out_;
}

ReadResult<std::size_t> Deflate64Decoder::read(std::span<std::uint8_t> out) {
    std::size_t produced = 0;
    while (produced < out.size()) {
        if (copy_left_ > 0) {
            // A match may exceed the room left; the rest waits in copy_left_ and is finished
            // before another symbol is decoded.
            const std::size_t n = std::min<std::size_t>(copy_left_, out.size() - produced);
            // Byte by byte, because a match may overlap its own output: distance 1 repeats the
            // last byte. At distance 65536 the source is the slot at wpos_ itself, read before
            // put() overwrites it.
            for (std::size_t i = 0; i < n; ++i)
                put(window_[(wpos_ - copy_dist_) & kMask], out.data(), produced);
            copy_left_ -= static_cast<std::uint32_t>(n);
            continue;
        }
        switch (state_) {
            case State::Done:
                return produced;
            case State::Header: {
                auto ok = read_header();
                if (!ok) return std::unexpected(std::move(ok).error());
                break;
            }
            case State::Stored: {
                if (stored_left_ == 0) {
                    state_ = last_block_ ? State::Done : State::Header;
                    break;
                }
                // Read through the bit buffer, since fill() may already have moved stored bytes
                // into it.
                auto byte = bits(8);
                if (!byte) return std::unexpected(std::move(byte).error());
                put(static_cast<std::uint8_t>(*byte), out.data(), produced);
                --stored_left_;
                break;
            }
            case State::Codes: {
                auto sym = decode(lit_);
                if (!sym) return std::unexpected(std::move(sym).error());
                if (*sym < 256) {
                    put(static_cast<std::uint8_t>(*sym), out.data(), produced);
                    break;
                }
                if (*sym == 256) {
                    state_ = last_block_ ? State::Done : State::Header;
                    break;
                }
                const int li = *sym - 257;
                if (li >= static_cast<int>(kLengthBase.size())) {
                    return fail("corrupt Deflate64 stream: invalid length code");
                }
                auto extra = bits(kLengthExtra[li]);
                if (!extra) return std::unexpected(std::move(extra).error());
                const std::uint32_t length = kLengthBase[li] + *extra;
                // dist_ is built from at most 32 lengths, so the symbol is a valid index into both
                // distance tables.
                auto dsym = decode(dist_);
                if (!dsym) return std::unexpected(std::move(dsym).error());
                auto dextra = bits(kDistExtra[*dsym]);
                if (!dextra) return std::unexpected(std::move(dextra).error());
                const std::uint32_t distance = kDistBase[*dsym] + *dextra;
                if (distance > total_out_)
                    return fail("corrupt Deflate64 stream: distance too far back");
                copy_left_ = length;
                copy_dist_ = distance;
                break;
            }
        }
    }
    return produced;
}

}  // namespace kelvane::utils
