/*
 * Wraps a handler so that the body of its answer is packed with gzip or Brotli when the request
 * allows it. compress_response settles the coding from the request header, runs the inner handler,
 * and then either replaces a string body with its packed form or puts a CompressedStream around
 * the body's source. Both ways go through the Encoder interface: compress makes a single finishing
 * call, while CompressedStream feeds its encoder chunk by chunk and finishes it when the source
 * ends. An encoder holds the state of one compressed stream, so every body gets a new one.
 */
#include "http/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <memory>

namespace kelvane::http {

namespace {

constexpr int kBrotliQuality = 4;
constexpr std::uint64_t kMinimumSize = 32;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] + 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

// Weight of one Accept-Encoding element in thousandths (q=0.5 -> 500); 1000 when absent; -1 when
// the parameter is malformed.
int weight_of(std::string_view params) {
    // Parameters other than q are skipped, and the first q found decides.
    while (!params.empty()) {
        auto semi = params.find(';');
        auto param = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
        if (param.size() < 2 || !(param[0] == 'q' || param[0] == 'Q') || param[1] != '=') continue;
        auto value = param.substr(2);
        if (value.empty() || value.size() > 5) return -1;
        if (value[0] == '1') return 1000;
        if (value[0] != '0') return -1;
        int thousandths = 0;
        int scale = 100;
        // The digits begin at index 2, behind "0.", and scale falls from 100 to 10 to 1: "0.125"
        // gives 100 + 20 + 5 = 125. The limit of five characters above means that no digit is ever
        // multiplied by a scale of zero.
        for (std::size_t i = 2; i < value.size(); ++i, scale /= 10) {
            if (value[i] < '0' || value[i] > '9') return -1;
            thousandths += (value[i] - '0') * scale;
        }
        return thousandths;
    }
    return 1000;
}

class Encoder {
public:
    virtual ~Encoder() = default;
    // Compressed bytes for `input`; with `finish` the end of the stream is written too.
    virtual Result<std::string> update(std::string_view input, bool finish) = 0;
};

class GzipEncoder final : public Encoder {
public:
    GzipEncoder() {
        // 15 is the largest window (32 KiB); adding 16 makes zlib write a gzip header and trailer
        // instead of its own format. The zeroed z_ has null allocator pointers, which select
        // zlib's default allocator.
        ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                           Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~GzipEncoder() override {
        if (ok_) deflateEnd(&z_);
    }
    Result<std::string> update(std::string_view input, bool finish) override {
        if (!ok_) return std::unexpected(KelvaneError::io_errno(ENOMEM));
        std::string out;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        z_.avail_in = static_cast<uInt>(input.size());
        char buf[16384];
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(buf);
            z_.avail_out = sizeof buf;
            int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR) {
                return std::unexpected(KelvaneError::io(std::make_error_code(std::errc::io_error)));
            }
            out.append(buf, sizeof buf - z_.avail_out);
            // Without finish, a completely filled buffer may mean that more output is waiting, so
            // the loop runs again even when the input is used up. That extra round may return
            // Z_BUF_ERROR with nothing written; this is harmless and ends the loop. With finish,
            // only Z_STREAM_END proves that the trailer has been written.
            if (finish ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
        }
        return out;
    }

private:
    z_stream z_{};
    bool ok_ = false;
};

class BrotliEncoder final : public Encoder {
public:
    BrotliEncoder() : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
        if (state_) BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_QUALITY, kBrotliQuality);
    }
    Result<std::string> update(std::string_view input, bool finish) override {
        if (!state_) return std::unexpected(KelvaneError::io_errno(ENOMEM));
        std::string out;
        auto* next_in = reinterpret_cast<const uint8_t*>(input.data());
        size_t avail_in = input.size();
        const auto op = finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        for (;;) {
            // With no output buffer offered, Brotli keeps its output inside the encoder, and
            // BrotliEncoderTakeOutput below fetches it. Its size of 0 on entry asks for as much as
            // is available in one piece, which need not be everything, hence the loop.
            size_t avail_out = 0;
            if (!BrotliEncoderCompressStream(state_.get(), op, &avail_in, &next_in, &avail_out,
                                             nullptr, nullptr)) {
                return std::unexpected(KelvaneError::io(std::make_error_code(std::errc::io_error)));
            }
            size_t size = 0;
            const uint8_t* produced = BrotliEncoderTakeOutput(state_.get(), &size);
            out.append(reinterpret_cast<const char*>(produced), size);
            bool done = finish ? BrotliEncoderIsFinished(state_.get())
                               : avail_in == 0 && !BrotliEncoderHasMoreOutput(state_.get());
            if (done) break;
        }
        return out;
    }

private:
    struct Free {
        void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
    };
    std::unique_ptr<BrotliEncoderState, Free> state_;
};

std::unique_ptr<Encoder> make_encoder(Coding coding) {
    if (coding == Coding::Gzip) return std::make_unique<GzipEncoder>();
    return std::make_unique<BrotliEncoder>();
}

class CompressedStream final : public BodyStream {
public:
    CompressedStream(std::unique_ptr<BodyStream> inner, Coding coding)
        : inner_(std::move(inner)), encoder_(make_encoder(coding)) {}

    // Pulls source chunks until the encoder yields bytes. An encoder may swallow a small chunk and
    // return nothing yet; passing on that empty string would give the reader a chunk without data,
    // so the loop reads on instead.
    asio::awaitable<Result<std::optional<std::string>>> next() override {
        while (!done_) {
            auto chunk = co_await inner_->next();
            if (!chunk) co_return std::unexpected(std::move(chunk).error());
            // Set before the encoder runs, so that the source's end triggers the one finishing
            // call. The bytes of that call go out as a last chunk, and the following next() skips
            // the loop and reports the end without touching the source again.
            done_ = !chunk->has_value();
            auto out = encoder_->update(done_ ? std::string_view{} : **chunk, done_);
            if (!out) co_return std::unexpected(std::move(out).error());
            if (!out->empty()) co_return std::optional<std::string>(std::move(*out));
        }
        co_return std::optional<std::string>();
    }

private:
    std::unique_ptr<BodyStream> inner_;
    std::unique_ptr<Encoder> encoder_;
    bool done_ = false;
};

// Compares prefixes, so a parameter does not matter: "text/event-stream; charset=utf-8" is
// excluded too. Events would otherwise sit in the encoder until enough later data pushed them out.
bool excluded_type(std::string_view type) {
    if (type.starts_with("image/")) return !type.starts_with("image/svg+xml");
    return type.starts_with("application/grpc") || type.starts_with("text/event-stream");
}

bool compressible(const Response& res) {
    auto status = static_cast<unsigned>(res.status);
    if (status < 200 || res.status == Status::no_content || res.status == Status::not_modified) {
        return false;
    }
    if (res.has_header(Field::content_encoding)) return false;
    if (auto it = res.headers.find(Field::content_type); it != res.headers.end()) {
        auto v = it->value();
        if (excluded_type(std::string_view(v.data(), v.size()))) return false;
    }
    auto size = res.known_size();
    // A stream of unknown size is compressed, since it cannot be shown to be too short.
    return !size || *size >= kMinimumSize;
}

// Extends an existing Vary value rather than replacing it: "Origin" becomes "Origin,
// accept-encoding". A value that already names the header, in whatever case, or is "*" stays as it
// is.
void add_vary(Response& res) {
    auto it = res.headers.find(Field::vary);
    if (it == res.headers.end()) {
        res.headers.set(Field::vary, "accept-encoding");
        return;
    }
    std::string current(it->value());
    std::string lower = current;
    for (auto& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    if (lower.find("accept-encoding") != std::string::npos || trim(current) == "*") return;
    res.headers.set(Field::vary, current + ", accept-encoding");
}

asio::awaitable<Response> compress_response(std::shared_ptr<const Handler> inner, Request req) {
    std::optional<Coding> coding;
    // Must come before the request is moved into the inner handler. The result is a plain enum
    // value, so nothing here refers to the request afterwards.
    if (auto accept = req.header("Accept-Encoding")) coding = negotiate_coding(*accept);
    Response res = co_await (*inner)(std::move(req));
    // Done for uncompressed answers as well: a cache must know that another client could get a
    // different encoding of the same resource.
    add_vary(res);
    if (!coding || !compressible(res)) co_return res;
    if (auto* text = std::get_if<std::string>(&res.body)) {
        auto packed = compress(*coding, *text);
        if (!packed) co_return res;  // answer uncompressed rather than fail the request
        *text = std::move(*packed);
    } else {
        auto& stream = std::get<StreamBody>(res.body);
        stream.source = std::make_unique<CompressedStream>(std::move(stream.source), *coding);
        // The old size counted uncompressed bytes, and the compressed total is unknown until the
        // stream has ended.
        stream.size.reset();
    }
    // Headers change only once the body is packed or wrapped, so the early return above leaves an
    // answer whose headers still fit its plain body. The removed length and range support both
    // referred to uncompressed bytes.
    res.headers.set(Field::content_encoding, coding_name(*coding));
    res.headers.erase(Field::content_length);
    res.headers.erase(Field::accept_ranges);
    co_return res;
}

}  // namespace

std::string_view coding_name(Coding coding) { return coding == Coding::Gzip ? "gzip" : "br"; }

std::optional<Coding> negotiate_coding(std::string_view accept_encoding) {
    // -1 means not mentioned, which differs from 0, an explicit refusal. Repeated names keep their
    // highest weight.
    int gzip = -1, br = -1, any = -1;
    while (!accept_encoding.empty()) {
        auto comma = accept_encoding.find(',');
        auto element = accept_encoding.substr(0, comma);
        accept_encoding = comma == std::string_view::npos ? std::string_view{}
                                                          : accept_encoding.substr(comma + 1);
        auto semi = element.find(';');
        auto name = trim(element.substr(0, semi));
        int weight = weight_of(semi == std::string_view::npos ? std::string_view{}
                                                              : element.substr(semi + 1));
        if (weight < 0) continue;
        if (iequals(name, "gzip") || iequals(name, "x-gzip"))
            gzip = std::max(gzip, weight);
        else if (iequals(name, "br"))
            br = std::max(br, weight);
        else if (name == "*")
            any = std::max(any, weight);
    }
    // "*" fills in only codings that were not named. "gzip;q=0, *" leaves gzip at 0 and gives br
    // 1000, so Brotli is chosen; "gzip, br;q=0.5" compares 1000 with 500 and chooses gzip.
    if (gzip < 0) gzip = any;
    if (br < 0) br = any;
    if (br <= 0 && gzip <= 0) return std::nullopt;
    return br >= gzip ? Coding::Brotli : Coding::Gzip;
}

Result<std::string> compress(Coding coding, std::string_view input) {
    return make_encoder(coding)->update(input, true);
}

Layer compression_layer() {
    return [](Handler inner) -> Handler {
        // Each request's coroutine gets its own reference to the handler, so the handler outlives
        // a request still in progress even if the layer's closure is destroyed.
        auto shared = std::make_shared<const Handler>(std::move(inner));
        return [shared](Request req) { return compress_response(shared, std::move(req)); };
    };
}

}  // namespace kelvane::http
