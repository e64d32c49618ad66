/*
 * Serves GET and HEAD requests for files below a SiteRoot. serve_file turns the request path into
 * a clean relative path, look_up opens what it names, and the outcome becomes an error, a redirect
 * or a file answer. A file that fits in one chunk is read whole by read_small, while a larger one
 * becomes a FileStream that reads a chunk per call. Both try SiteRoot::read_cached on the calling
 * thread first and move to the blocking pool only when that yields no bytes. The root and options
 * sit in one constant State shared by all requests.
 */
#include "http/file_server.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "base/async/blocking.hpp"
#include "base/fs.hpp"

namespace kelvane::http {

namespace {

struct TypeEntry {
    std::string_view ending;
    std::string_view type;
};

// The first match wins. Endings must be written in lower case, because the comparison lowers only
// the file name, and they include the dot, so "a.mjs" does not match ".js".
constexpr std::array kTypes{
    TypeEntry{".html", "text/html; charset=utf-8"},
    TypeEntry{".htm", "text/html; charset=utf-8"},
    TypeEntry{".css", "text/css; charset=utf-8"},
    TypeEntry{".js", "text/javascript; charset=utf-8"},
    TypeEntry{".mjs", "text/javascript; charset=utf-8"},
    TypeEntry{".json", "application/json"},
    TypeEntry{".map", "application/json"},
    TypeEntry{".webmanifest", "application/manifest+json"},
    TypeEntry{".txt", "text/plain; charset=utf-8"},
    TypeEntry{".md", "text/markdown; charset=utf-8"},
    TypeEntry{".csv", "text/csv; charset=utf-8"},
    TypeEntry{".xml", "application/xml"},
    TypeEntry{".svg", "image/svg+xml"},
    TypeEntry{".png", "image/png"},
    TypeEntry{".jpg", "image/jpeg"},
    TypeEntry{".jpeg", "image/jpeg"},
    TypeEntry{".gif", "image/gif"},
    TypeEntry{".webp", "image/webp"},
    TypeEntry{".avif", "image/avif"},
    TypeEntry{".ico", "image/x-icon"},
    TypeEntry{".bmp", "image/bmp"},
    TypeEntry{".wasm", "application/wasm"},
    TypeEntry{".woff", "font/woff"},
    TypeEntry{".woff2", "font/woff2"},
    TypeEntry{".ttf", "font/ttf"},
    TypeEntry{".otf", "font/otf"},
    TypeEntry{".pdf", "application/pdf"},
    TypeEntry{".mp4", "video/mp4"},
    TypeEntry{".webm", "video/webm"},
    TypeEntry{".mp3", "audio/mpeg"},
    TypeEntry{".wav", "audio/wav"},
    TypeEntry{".ogg", "audio/ogg"},
    TypeEntry{".zip", "application/zip"},
    TypeEntry{".gz", "application/gzip"},
};

bool ends_with_ascii_ci(std::string_view s, std::string_view ending) {
    if (s.size() < ending.size()) return false;
    auto tail = s.substr(s.size() - ending.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char c = tail[i] >= 'A' && tail[i] <= 'Z' ? char(tail[i] + 32) : tail[i];
        if (c != ending[i]) return false;
    }
    return true;
}

// Reads a file front to back in pieces of at most chunk_ bytes. offset_ + left_ stays equal to the
// size given at construction, so bytes appended to the file later are not sent. chunk_ must be
// above zero, or the position would never advance.
class FileStream final : public BodyStream {
public:
    FileStream(base::UniqueFd fd, std::uint64_t size, std::size_t chunk)
        : fd_(std::make_shared<base::UniqueFd>(std::move(fd))), left_(size), chunk_(chunk) {}

    // Describes the part not yet read: after one chunk of 65536 from a file of 150000 bytes, that
    // is offset 65536 with 84464 left. Sharing fd_ lets the descriptor stay open for as long as a
    // holder of the range needs it.
    std::optional<FileRange> file_range() const override { return FileRange{fd_, offset_, left_}; }

    asio::awaitable<Result<std::optional<std::string>>> next() override {
        if (left_ == 0) co_return std::optional<std::string>();
        // The last piece is the remainder: 150000 bytes in chunks of 65536 give 65536, 65536 and
        // 18928.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, chunk_));
        auto cached = SiteRoot::read_cached(fd_->get(), offset_, want);
        if (!cached) co_return std::unexpected(std::move(cached).error());
        std::string chunk;
        // An empty optional is not an error; it means that the bytes must be fetched by a read
        // that may block.
        if (*cached) {
            chunk = std::move(**cached);
        } else {
            // The job owns what it touches: it runs to its end even if this response is dropped.
            auto read = [fd = fd_, offset = offset_, want]() -> Result<std::string> {
                std::string buf(want, '\0');
                std::size_t used = 0;
                while (used < want) {
                    // pread takes its position as an argument, so the descriptor's own file offset
                    // is neither used nor moved. It may return fewer bytes than asked, so the loop
                    // continues from used until the piece is full or the file ends.
                    ssize_t n = ::pread(fd->get(), buf.data() + used, want - used,
                                        static_cast<off_t>(offset + used));
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) return std::unexpected(KelvaneError::io_errno(errno));
                    if (n == 0) break;
                    used += static_cast<std::size_t>(n);
                }
                buf.resize(used);
                return buf;
            };
            auto got = co_await async::blocking(std::move(read));
            if (!got) co_return std::unexpected(std::move(got).error());
            chunk = std::move(*got);
        }
        // The size was promised when the stream was made, so a short piece is an error rather than
        // an early end. The position moves only after this check.
        if (chunk.size() != want) co_return std::unexpected(KelvaneError::io_errno(EIO));  // shrank
        offset_ += want;
        left_ -= want;
        co_return std::optional<std::string>(std::move(chunk));
    }

private:
    std::shared_ptr<base::UniqueFd> fd_;
    std::uint64_t offset_ = 0;
    std::uint64_t left_;
    std::size_t chunk_;
};

struct State {
    SiteRoot root;
    FileServerOptions options;
};

// The decoded relative path of a request path, or nothing when it must not be served.
std::optional<std::string> relative_path(std::string_view request_path) {
    // Decoding comes before splitting, so that "%2e%2e" is seen as ".." and "%2F" as a separator.
    // A NUL is refused because a C string path would end there.
    auto decoded = percent_decode(request_path);
    if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
    std::string out;
    std::string_view rest = *decoded;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (seg == "..") return std::nullopt;
        // Empty and "." segments vanish: "/a//./b/" becomes "a/b" and "/" becomes an empty string,
        // which stands for the root itself. The trailing slash is lost here too, so serve_file
        // looks for it in the request path.
        if (seg.empty() || seg == ".") continue;
        if (!out.empty()) out += '/';
        out.append(seg);
    }
    return out;
}

struct Found {
    SiteRoot::Entry entry;
    bool index = false;
};

enum class Outcome { Found, NotFound, Failed, Redirect };

// found holds an open entry only when outcome is Found; otherwise it is default-made.
struct Lookup {
    Outcome outcome;
    Found found;
};

// Opens what the path names: short metadata calls, made on the calling thread.
Lookup look_up(const State& state, const std::string& rel, bool wants_directory) {
    auto entry = state.root.open_entry(rel);
    bool index = false;
    if (entry && entry->kind == SiteRoot::Kind::Directory) {
        // Without the final slash, a browser would resolve the index page's relative links against
        // the parent directory, so the client is first sent to the address with the slash.
        if (!wants_directory) return {Outcome::Redirect, {}};
        // From here on, entry is the index file's result, so a directory without an index ends as
        // NotFound through the same checks as a missing file.
        entry = state.root.open_entry(rel.empty() ? state.options.index_file
                                                  : rel + "/" + state.options.index_file);
        index = true;
    }
    if (!entry) {
        return {entry.error() == SiteRoot::Miss::Failed ? Outcome::Failed : Outcome::NotFound, {}};
    }
    if (entry->kind != SiteRoot::Kind::File) return {Outcome::NotFound, {}};
    Found found{std::move(*entry), index};
    if (!index && !rel.empty()) {
        // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole of rel is the
        // name. This marks "docs/index.html" as an index when that is the configured name, giving
        // it the same Cache-Control as a request for "docs/".
        auto name = std::string_view(rel).substr(rel.rfind('/') + 1);
        found.index = name == state.options.index_file;
    }
    return {Outcome::Found, std::move(found)};
}

// A file of at most one chunk, whole: from the page cache at once, else on the blocking pool.
asio::awaitable<Result<std::string>> read_small(SiteRoot::Entry entry) {
    auto cached = SiteRoot::read_cached(entry.fd.get(), 0, static_cast<std::size_t>(entry.size));
    if (!cached) co_return std::unexpected(std::move(cached).error());
    if (*cached) co_return std::move(**cached);
    auto fd = std::make_shared<base::UniqueFd>(std::move(entry.fd));
    auto read = [fd, size = entry.size]() -> Result<std::string> {
        auto bytes = base::read_all(fd->get(), size);
        if (!bytes) return std::unexpected(KelvaneError::io_errno(bytes.error()));
        return std::move(*bytes);
    };
    co_return co_await async::blocking(std::move(read));
}

asio::awaitable<Response> serve_file(std::shared_ptr<const State> state, Request req) {
    if (req.method() != Verb::get && req.method() != Verb::head) {
        auto res = Response::empty(Status::method_not_allowed);
        res.headers.set(Field::allow, "GET, HEAD");
        co_return res;
    }
    auto rel = relative_path(req.path);
    if (!rel) co_return Response::empty(Status::not_found);
    bool wants_directory = req.path.empty() || req.path.back() == '/';
    auto lookup = look_up(*state, *rel, wants_directory);
    switch (lookup.outcome) {
        case Outcome::NotFound:
            co_return Response::empty(Status::not_found);
        case Outcome::Failed:
            co_return Response::empty(Status::internal_server_error);
        case Outcome::Redirect: {
            auto res = Response::empty(Status::temporary_redirect);
            std::string location(req.original_path());
            location += '/';
            if (auto q = req.query(); !q.empty()) location.append("?").append(q);
            res.headers.set(Field::location, location);
            co_return res;
        }
        case Outcome::Found:
            break;
    }
    auto& found = lookup.found;
    // For a directory request rel names the directory, so the content type must come from the
    // index file's name. Both possible targets of this reference live as long as the coroutine.
    const std::string& name = found.index ? state->options.index_file : *rel;
    Response res;
    res.headers.set(Field::content_type, content_type_for(name));
    if (found.index) res.headers.set(Field::cache_control, state->options.index_cache_control);
    // A file of exactly chunk_size bytes is still read whole, so a stream made here always has at
    // least two pieces.
    if (found.entry.size <= state->options.chunk_size) {
        auto body = co_await read_small(std::move(found.entry));
        if (!body) co_return Response::empty(Status::internal_server_error);
        res.body = std::move(*body);
    } else {
        auto size = found.entry.size;
        res.body = StreamBody{
            file_stream(std::move(found.entry.fd), size, state->options.chunk_size), size};
    }
    co_return res;
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
    for (const auto& t : kTypes) {
        if (ends_with_ascii_ci(file_name, t.ending)) return t.type;
    }
    return "application/octet-stream";
}

// Fails on an incomplete or non-hexadecimal escape instead of passing it through: "%41" gives "A",
// while "%4" and "%zz" give nothing. A "+" stays a plus sign. The result may hold any byte,
// including NUL, so callers must check for what they cannot accept.
std::optional<std::string> percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: for "%41", i + 2 is 2 and the size is 3, which
        // just passes.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::unique_ptr<BodyStream> file_stream(base::UniqueFd fd, std::uint64_t size,
                                        std::size_t chunk_size) {
    return std::make_unique<FileStream>(std::move(fd), size, chunk_size);
}

Handler file_server(SiteRoot root, FileServerOptions options) {
    // Every request's coroutine holds its own reference to the state, so a transfer in progress
    // does not depend on the handler still existing.
    auto state = std::make_shared<const State>(State{std::move(root), std::move(options)});
    return [state](Request req) { return serve_file(state, std::move(req)); };
}

}  // namespace kelvane::http
