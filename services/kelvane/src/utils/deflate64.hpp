// Deflate64Decoder: our own inflater for Deflate64 ("enhanced deflate", zip method 9), which no
// packaged library decodes. Deflate64 is deflate with a 64 KiB window, length code 285 carrying
// 16 extra bits (lengths 3 to 65538) and distance codes 30 and 31 (distances up to 65536).
//
// It is a Decoder: `read(out)` pulls compressed bytes from its ByteSource and returns 0 once the
// final block has ended; damaged input fails with a one-line description (never a crash or a
// loop without progress), a source that ends too early with "unexpected end of compressed data".
// Memory is the window and two code tables, whatever the size of the stream.
//
//   FdSource src(fd, offset, length);
//   Deflate64Decoder dec(src);
//   while (true) { KV_TRY(auto n, dec.read(buf)); if (n == 0) break; ... }
//
// Not thread-safe; keeps a reference to its source.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "utils/decompress.hpp"

namespace kelvane::utils {

class Deflate64Decoder final : public Decoder {
public:
    explicit Deflate64Decoder(ByteSource& source);
    ReadResult<std::size_t> read(std::span<std::uint8_t> out) override;

    // A canonical Huffman code: a fast table for codes of up to kFastBits bits and the
    // canonical counts and symbols for longer ones.
    struct Huffman {
        static constexpr int kFastBits = 9;
        std::array<std::uint16_t, 16> count{};
        std::array<std::uint16_t, 288> symbol{};
        std::array<std::uint16_t, 1 << kFastBits> fast{};  // symbol << 4 | length, 0 = slow path
    };

private:
    enum class State { Header, Stored, Codes, Done };

    ReadResult<void> fill();
    ReadResult<std::uint32_t> bits(int n);
    ReadResult<int> decode(const Huffman& h);
    ReadResult<void> read_header();
    ReadResult<void> read_dynamic_tables();
    void put(std::uint8_t byte, std::uint8_t* out, std::size_t& produced);

    ByteSource& source_;
    std::span<const std::uint8_t> in_;
    bool source_done_ = false;
    std::uint64_t bitbuf_ = 0;
    int bitcnt_ = 0;

    State state_ = State::Header;
    bool last_block_ = false;
    std::uint32_t stored_left_ = 0;
    std::uint32_t copy_left_ = 0;
    std::uint32_t copy_dist_ = 0;

    std::vector<std::uint8_t> window_;
    std::uint32_t wpos_ = 0;
    std::uint64_t total_out_ = 0;

    Huffman lit_;
    Huffman dist_;
};

}  // namespace kelvane::utils
