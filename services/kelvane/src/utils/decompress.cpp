/*
 * Turns compressed bytes pulled from a ByteSource into plain bytes, with one adapter each for
 * zlib, bzip2, liblzma and zstd, and a straight copy for stored data. make_decoder picks the
 * adapter, and build runs its init before anyone can read. StreamDecoder::read owns the loop: it
 * pulls a chunk when its input is used up, hands input and free output to the adapter's step, and
 * advances by what step reports. When a stream ends with input left over, restart decides whether
 * decoding goes on. The source is borrowed and must outlive the decoder.
 */
#include "utils/decompress.hpp"

#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace kelvane::utils {
namespace {

constexpr std::string_view kTruncated = "unexpected end of compressed data";

// What one call into a library did.
struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool end = false;  // the compressed stream (or member, or frame) is complete
};

// The refill loop shared by every library decoder.
class StreamDecoder : public Decoder {
public:
    explicit StreamDecoder(ByteSource& source) : source_(source) {}

    // Fills out completely unless the data ends first, so a result of 0 for a non-empty out means
    // the end. On an error the count of bytes already placed in out is lost.
    ReadResult<std::size_t> read(std::span<std::uint8_t> out) final {
        std::size_t total = 0;
        while (total < out.size() && !finished_) {
            if (in_.empty() && !source_done_) {
                auto refilled = refill();
                if (!refilled) return std::unexpected(std::move(refilled).error());
            }
            auto step = this->step(in_, out.subspan(total));
            if (!step) return std::unexpected(std::move(step).error());
            in_ = in_.subspan(step->consumed);
            total += step->produced;
            if (step->end) {
                // Whether anything follows the finished stream is unknown until the next chunk is
                // fetched, so it is pulled here. At the true end restart is not called, which lets
                // overrides read following[0] without a check.
                if (in_.empty() && !source_done_) {
                    auto refilled = refill();
                    if (!refilled) return std::unexpected(std::move(refilled).error());
                }
                if (in_.empty()) {
                    finished_ = true;
                } else {
                    auto again = restart(in_);
                    if (!again) return std::unexpected(std::move(again).error());
                    // Input that restart declines is left undecoded; Bzip2Decoder and LzmaDecoder
                    // keep the default restart and so stop after their first stream.
                    finished_ = !*again;
                }
                continue;
            }
            // No progress on empty input means the source ended before the stream did; an entirely
            // empty source ends up here too. A stall with input at hand would repeat forever, so
            // it is reported as corruption.
            if (step->consumed == 0 && step->produced == 0) {
                // Every library here makes progress while it has input and room for output.
                if (in_.empty() && source_done_) return std::unexpected(ReadError(kTruncated));
                if (!in_.empty()) return std::unexpected(ReadError("compressed data is corrupt"));
            }
        }
        return total;
    }

protected:
    virtual ReadResult<Step> step(std::span<const std::uint8_t> in,
                                  std::span<std::uint8_t> out) = 0;
    // At the end of a stream that more input follows: whether to decode that input too.
    virtual ReadResult<bool> restart(std::span<const std::uint8_t> /*following*/) { return false; }

private:
    ReadResult<void> refill() {
        auto chunk = source_.next();
        if (!chunk) return std::unexpected(std::move(chunk).error());
        if (chunk->empty()) source_done_ = true;
        // in_ points into the source's buffer, which stays valid only until the following call to
        // next, so refill may run only once in_ is used up.
        in_ = *chunk;
        return {};
    }

    ByteSource& source_;
    std::span<const std::uint8_t> in_;
    bool source_done_ = false;
    bool finished_ = false;
};

// zlib and bzip2 count in unsigned int. A larger span is offered in part, and the read loop
// presents the rest in later steps.
unsigned clamp_uint(std::size_t n) {
    return static_cast<unsigned>(std::min<std::size_t>(n, UINT_MAX));
}

class StoredDecoder final : public Decoder {
public:
    explicit StoredDecoder(ByteSource& source) : source_(source) {}
    // Stored data has no end marker of its own, so the end of the source is simply the end of the
    // data. done_ keeps later calls from asking an exhausted source again.
    ReadResult<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t total = 0;
        while (total < out.size()) {
            if (in_.empty()) {
                if (done_) break;
                auto chunk = source_.next();
                if (!chunk) return std::unexpected(std::move(chunk).error());
                if (chunk->empty()) {
                    done_ = true;
                    break;
                }
                in_ = *chunk;
            }
            const std::size_t n = std::min(in_.size(), out.size() - total);
            std::memcpy(out.data() + total, in_.data(), n);
            in_ = in_.subspan(n);
            total += n;
        }
        return total;
    }

private:
    ByteSource& source_;
    std::span<const std::uint8_t> in_;
    bool done_ = false;
};

class ZlibDecoder final : public StreamDecoder {
public:
    ZlibDecoder(ByteSource& source, bool gzip) : StreamDecoder(source), gzip_(gzip) {}
    ~ZlibDecoder() override {
        // build destroys the object when init fails, and inflateEnd is due only after a successful
        // inflateInit2.
        if (ready_) inflateEnd(&z_);
    }
    ReadResult<void> init() {
        // Adding 16 to the window bits makes zlib expect a gzip header and trailer; a negative
        // value selects raw deflate without either. With MAX_WBITS at 15 the arguments are 31 and
        // -15.
        if (inflateInit2(&z_, gzip_ ? 16 + MAX_WBITS : -MAX_WBITS) != Z_OK) {
            return std::unexpected(ReadError("cannot initialise the deflate decoder"));
        }
        ready_ = true;
        return {};
    }

protected:
    ReadResult<Step> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
        z_.next_in = const_cast<Bytef*>(in.data());
        z_.avail_in = clamp_uint(in.size());
        z_.next_out = out.data();
        z_.avail_out = clamp_uint(out.size());
        // Taken after clamping, so the differences below are the bytes really used even when a
        // span was offered in part.
        const unsigned in_before = z_.avail_in;
        const unsigned out_before = z_.avail_out;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        Step s{in_before - z_.avail_in, out_before - z_.avail_out, rc == Z_STREAM_END};
        // Z_BUF_ERROR only means that no progress was possible; it passes as a step with zero
        // counts, which read then judges.
        if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) return s;
        const char* what = z_.msg ? z_.msg : "invalid data";
        return std::unexpected(
            fmt::format("corrupt {} stream: {}", gzip_ ? "gzip" : "deflate", what));
    }
    // A chunk may end right after 0x1f; the second byte is then not visible yet, so the member is
    // accepted and inflate checks the header itself.
    ReadResult<bool> restart(std::span<const std::uint8_t> following) override {
        // Concatenated gzip members form one stream; anything else after a member is ignored.
        if (!gzip_ || following[0] != 0x1f || (following.size() > 1 && following[1] != 0x8b)) {
            return false;
        }
        // The reset keeps the window setting and the state allocated by init, so the next member
        // starts afresh without another inflateInit2.
        if (inflateReset(&z_) != Z_OK)
            return std::unexpected(ReadError("cannot reset gzip decoder"));
        return true;
    }

private:
    z_stream z_{};
    bool gzip_;
    bool ready_ = false;
};

class Bzip2Decoder final : public StreamDecoder {
public:
    using StreamDecoder::StreamDecoder;
    ~Bzip2Decoder() override {
        if (ready_) BZ2_bzDecompressEnd(&s_);
    }
    ReadResult<void> init() {
        // The zeros ask for no diagnostics and for the faster algorithm, which uses more memory.
        if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) {
            return std::unexpected(ReadError("cannot initialise the bzip2 decoder"));
        }
        ready_ = true;
        return {};
    }

protected:
    ReadResult<Step> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
        s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
        s_.avail_in = clamp_uint(in.size());
        s_.next_out = reinterpret_cast<char*>(out.data());
        s_.avail_out = clamp_uint(out.size());
        const unsigned in_before = s_.avail_in;
        const unsigned out_before = s_.avail_out;
        const int rc = BZ2_bzDecompress(&s_);
        Step s{in_before - s_.avail_in, out_before - s_.avail_out, rc == BZ_STREAM_END};
        switch (rc) {
            case BZ_OK:
            case BZ_STREAM_END:
                return s;
            case BZ_MEM_ERROR:
                return std::unexpected(ReadError("bzip2 decoder out of memory"));
            case BZ_DATA_ERROR_MAGIC:
                return std::unexpected(ReadError("corrupt bzip2 stream: bad magic"));
            default:
                return std::unexpected(ReadError("corrupt bzip2 stream"));
        }
    }

private:
    bz_stream s_{};
    bool ready_ = false;
};

std::string lzma_error_text(lzma_ret rc) {
    switch (rc) {
        case LZMA_MEM_ERROR:
            return "LZMA decoder out of memory";
        case LZMA_MEMLIMIT_ERROR:
            return "LZMA dictionary exceeds the memory limit";
        case LZMA_FORMAT_ERROR:
            return "corrupt LZMA stream: unknown format";
        case LZMA_OPTIONS_ERROR:
            return "unsupported LZMA options";
        case LZMA_DATA_ERROR:
            return "corrupt LZMA stream";
        default:
            return fmt::format("LZMA decoder error {}", static_cast<int>(rc));
    }
}

// XZ streams, and zip's LZMA form re-headed as an .lzma ("alone") stream.
class LzmaDecoder final : public StreamDecoder {
public:
    LzmaDecoder(ByteSource& source, bool zip_form, std::optional<std::uint64_t> size)
        : StreamDecoder(source), zip_form_(zip_form), size_(size) {}
    // lzma_end accepts a stream still in its LZMA_STREAM_INIT state, so no ready flag is needed
    // for a failed init.
    ~LzmaDecoder() override { lzma_end(&s_); }
    ReadResult<void> init() {
        const lzma_ret rc = zip_form_ ? lzma_alone_decoder(&s_, kDecoderMemoryLimit)
                                      : lzma_stream_decoder(&s_, kDecoderMemoryLimit, 0);
        if (rc != LZMA_OK) return std::unexpected(lzma_error_text(rc));
        return {};
    }

protected:
    ReadResult<Step> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
        Step s;
        // The 9 header bytes may arrive in pieces: with 4 in the first chunk, this step reports 4
        // consumed and nothing produced, and the next takes the other 5. Reporting them keeps read
        // from seeing a stall.
        if (zip_form_ && header_len_ < kZipHeader) {
            const std::size_t n = std::min(in.size(), kZipHeader - header_len_);
            if (n > 0) std::memcpy(header_.data() + header_len_, in.data(), n);
            header_len_ += n;
            s.consumed = n;
            if (header_len_ < kZipHeader) return s;
            auto fed = feed_alone_header(out);
            if (!fed) return std::unexpected(std::move(fed).error());
            in = in.subspan(n);
        }
        s_.next_in = in.data();
        s_.avail_in = in.size();
        s_.next_out = out.data();
        s_.avail_out = out.size();
        const lzma_ret rc = lzma_code(&s_, LZMA_RUN);
        // Adds to the header bytes already counted: with 9 header and 100 data bytes taken in one
        // step, consumed is 109. Counting only 100 would feed the last 9 bytes again.
        s.consumed += in.size() - s_.avail_in;
        s.produced = out.size() - s_.avail_out;
        s.end = rc == LZMA_STREAM_END;
        if (rc == LZMA_OK || rc == LZMA_STREAM_END || rc == LZMA_BUF_ERROR) return s;
        return std::unexpected(lzma_error_text(rc));
    }

private:
    // Version (2 bytes), property size (2 bytes, little-endian, always 5), properties (5 bytes).
    static constexpr std::size_t kZipHeader = 9;

    ReadResult<void> feed_alone_header(std::span<std::uint8_t> out) {
        const unsigned prop_size = header_[2] | (header_[3] << 8);
        if (prop_size != 5) return std::unexpected(ReadError("unsupported LZMA property size"));
        std::array<std::uint8_t, 13> alone{};
        std::memcpy(alone.data(), header_.data() + 4, 5);
        // The .lzma header holds 5 property bytes and an 8-byte little-endian size: 300 is stored
        // as 0x2C, 0x01 and six zeros. All bits set stands for an unknown size, in which case the
        // stream must carry its own end marker.
        const std::uint64_t size = size_.value_or(UINT64_MAX);
        for (int i = 0; i < 8; ++i) alone[5 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        s_.next_in = alone.data();
        s_.avail_in = alone.size();
        // liblzma reads nothing without room for output; none is produced from a header alone.
        s_.next_out = out.data();
        s_.avail_out = out.size();
        const lzma_ret rc = lzma_code(&s_, LZMA_RUN);
        // All 13 bytes must be taken now, since alone is a local that next_in may not point to
        // after the return. The output must be untouched because step counts only what its own
        // later call produces.
        if (rc != LZMA_OK || s_.avail_in != 0 || s_.avail_out != out.size()) {
            return std::unexpected(rc == LZMA_OK ? ReadError("corrupt LZMA header")
                                                 : lzma_error_text(rc));
        }
        return {};
    }

    lzma_stream s_ = LZMA_STREAM_INIT;
    bool zip_form_;
    std::optional<std::uint64_t> size_;
    std::array<std::uint8_t, kZipHeader> header_{};
    std::size_t header_len_ = 0;
};

class ZstdDecoder final : public StreamDecoder {
public:
    using StreamDecoder::StreamDecoder;
    // Freeing a null pointer is a no-op in zstd, which covers a failed init.
    ~ZstdDecoder() override { ZSTD_freeDStream(ds_); }
    ReadResult<void> init() {
        ds_ = ZSTD_createDStream();
        if (!ds_) return std::unexpected(ReadError("cannot initialise the zstd decoder"));
        return {};
    }

protected:
    ReadResult<Step> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
        ZSTD_inBuffer ib{in.data(), in.size(), 0};
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        const std::size_t rc = ZSTD_decompressStream(ds_, &ob, &ib);
        if (ZSTD_isError(rc)) {
            return std::unexpected(fmt::format("corrupt zstd stream: {}", ZSTD_getErrorName(rc)));
        }
        // Zero means a frame is fully decoded and flushed; a positive value is only a hint for the
        // next input size.
        return Step{ib.pos, ob.pos, rc == 0};
    }
    // Concatenated frames form one stream.
    ReadResult<bool> restart(std::span<const std::uint8_t>) override { return true; }

private:
    ZSTD_DStream* ds_ = nullptr;
};

// Constructors cannot return an error, so the library setup that may fail sits in init; on failure
// the decoder is destroyed here and only the error text leaves.
template <typename D, typename... Args>
ReadResult<std::unique_ptr<Decoder>> build(Args&&... args) {
    auto d = std::make_unique<D>(std::forward<Args>(args)...);
    auto ok = d->init();
    if (!ok) return std::unexpected(std::move(ok).error());
    return std::unique_ptr<Decoder>(std::move(d));
}

}  // namespace

ReadResult<std::unique_ptr<Decoder>> make_decoder(Codec codec, ByteSource& source,
                                                  DecoderOptions options) {
    // options matters only for ZipLzma; the other codecs ignore it.
    switch (codec) {
        case Codec::Stored:
            return std::unique_ptr<Decoder>(std::make_unique<StoredDecoder>(source));
        case Codec::Deflate:
            return build<ZlibDecoder>(source, false);
        case Codec::Gzip:
            return build<ZlibDecoder>(source, true);
        case Codec::Bzip2:
            return build<Bzip2Decoder>(source);
        case Codec::ZipLzma:
            return build<LzmaDecoder>(source, true, options.lzma_size);
        case Codec::Xz:
            return build<LzmaDecoder>(source, false, std::nullopt);
        case Codec::Zstd:
            return build<ZstdDecoder>(source);
    }
    return std::unexpected(ReadError("unknown codec"));
}

}  // namespace kelvane::utils
