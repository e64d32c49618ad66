/*
 * Downloads a URL into memory, as text or into a file. A fetch coroutine gives the HTTP client a
 * sink for the response head and body, awaits the exchange and turns its outcome into a Result.
 * The sink is shared because the coroutine still needs it after the transfer, for the collected
 * bytes or for a write error.
 */
#include "utils/downloader.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/unique_fd.hpp"
#include "http/charset.hpp"

namespace kelvane::utils {

namespace {

namespace fs = std::filesystem;
using Exchange = std::expected<http::ResponseHead, http::Error>;

// The network error for a failed exchange or an unsuccessful status, or nothing.
std::optional<KelvaneError> exchange_error(const std::string& url, const Exchange& r) {
    // An error status is not a failed exchange: it arrives as a value with a head, so it is tested
    // separately below. head_received only chooses the wording.
    if (!r) {
        const auto& e = r.error();
        return KelvaneError::network(
            e.head_received
                ? fmt::format("Failed to read response from '{}': {}", url, e.description)
                : fmt::format("Failed to download from '{}': {}", url, e.description));
    }
    if (!r->success()) {
        return KelvaneError::network(
            fmt::format("HTTP {} from '{}'", http::status_text(r->status), url));
    }
    return std::nullopt;
}

class BytesSink final : public http::BodySink {
public:
    bool on_head(const http::ResponseHead& head) override { return head.success(); }
    bool on_body(std::span<const char> piece) override {
        const auto* p = reinterpret_cast<const std::uint8_t*>(piece.data());
        bytes.insert(bytes.end(), p, p + piece.size());
        return true;
    }
    std::vector<std::uint8_t> bytes;
};

// Writes the body into a temporary file beside the destination and renames it into place once
// the whole body is there; removes it otherwise. Runs on the transfer's thread.
class FileSink final : public http::BodySink {
public:
    explicit FileSink(fs::path destination) : destination_(std::move(destination)) {}

    bool on_head(const http::ResponseHead& head) override {
        if (!head.success()) return false;
        // For /data/a.zip the pattern is /data/.a.zip.part-XXXXXX. Using the same directory lets
        // the later rename replace the destination in one step; mkostemp writes the chosen name
        // into `pattern`.
        auto pattern =
            (destination_.parent_path() / ("." + destination_.filename().string() + ".part-XXXXXX"))
                .string();
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) return fail(errno);
        fd_ = base::UniqueFd(fd);
        temp_ = pattern;
        return true;
    }

    bool on_body(std::span<const char> piece) override {
        while (!piece.empty()) {
            // write() may take only part of the piece, so the loop goes on with the rest; an
            // interrupting signal is no failure.
            const ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            piece = piece.subspan(static_cast<std::size_t>(n));
        }
        return true;
    }

    void on_end(bool complete) override {
        // temp_ tells whether there is something to remove: it is empty when no file was made and
        // after a successful rename, and still set when commit() failed before that.
        if (complete && !error_ && fd_) commit();
        if (!temp_.empty()) {
            std::error_code ignored;
            fs::remove(temp_, ignored);
        }
    }

    // The file-system error, when writing failed.
    std::optional<KelvaneError> error() const {
        if (!error_) return std::nullopt;
        return KelvaneError::file_system(destination_,
                                         "Failed to write archive: " + base::errno_text(*error_));
    }

private:
    bool fail(int err) {
        error_ = err;
        return false;
    }

    void commit() {
        // The data must reach the disk before the rename, or a crash could leave the destination
        // name on a file with missing contents.
        if (::fsync(fd_.get()) != 0) return void(fail(errno));
        // close() can report a delayed write error. release() gives up ownership first, so the
        // descriptor is not closed twice.
        if (::close(fd_.release()) != 0) return void(fail(errno));
        if (::rename(temp_.c_str(), destination_.c_str()) != 0) return void(fail(errno));
        temp_.clear();
        // The rename changes the directory, so that is synced as well. A failure from here on is
        // reported although the new file is already in place. A bare file name has no parent path,
        // hence ".".
        auto dir = base::open_fd(
            destination_.parent_path().empty() ? fs::path(".") : destination_.parent_path(),
            O_RDONLY | O_DIRECTORY);
        if (!dir) return void(fail(dir.error()));
        if (::fsync(dir->get()) != 0) fail(errno);
    }

    fs::path destination_;
    fs::path temp_;
    base::UniqueFd fd_;
    std::optional<int> error_;
};

}  // namespace

Result<Downloader> Downloader::create() { return with_timeout(kDefaultTimeout); }

Result<Downloader> Downloader::with_timeout(base::Duration timeout) {
    http::ClientOptions options;
    options.timeout = timeout.to_chrono();
    options.follow_redirects = true;
    options.max_redirects = 10;
    auto client = http::Client::create(options);
    if (!client) {
        return std::unexpected(
            with_context("Failed to create HTTP network client", client.error().description));
    }
    return Downloader(std::make_shared<const http::Client>(std::move(*client)));
}

namespace {

// Free coroutines that own the client handle, so an awaitable may outlive its Downloader.
using ClientPtr = std::shared_ptr<const http::Client>;

async::awaitable<Result<std::vector<std::uint8_t>>> fetch_bytes(ClientPtr client, std::string url) {
    auto sink = std::make_shared<BytesSink>();
    auto op = client->fetch(url, sink);
    const Exchange r = co_await std::move(op);
    if (auto e = exchange_error(url, r)) co_return std::unexpected(std::move(*e));
    // The bytes are moved out, not copied; after a failed exchange, whatever had arrived is not
    // returned.
    co_return std::move(sink->bytes);
}

async::awaitable<Result<std::string>> fetch_text(ClientPtr client, std::string url) {
    auto sink = std::make_shared<BytesSink>();
    auto op = client->fetch(url, sink);
    const Exchange r = co_await std::move(op);
    if (auto e = exchange_error(url, r)) co_return std::unexpected(std::move(*e));
    // Only a view into the sink's bytes, so the sink must live until decode_body returns.
    const std::string_view body(reinterpret_cast<const char*>(sink->bytes.data()),
                                sink->bytes.size());
    co_return http::decode_body(body, r->header("Content-Type").value_or(""));
}

async::awaitable<Result<void>> fetch_to_file(ClientPtr client, std::string url,
                                             fs::path destination) {
    auto sink = std::make_shared<FileSink>(std::move(destination));
    auto op = client->fetch(url, sink);
    const Exchange r = co_await std::move(op);
    // A write failure stops the transfer; it is the cause, whatever curl then reports.
    if (auto e = sink->error()) co_return std::unexpected(std::move(*e));
    // No write has failed by now, so an error here is a bad status, for which on_head made no
    // file, or a broken transfer.
    if (auto e = exchange_error(url, r)) co_return std::unexpected(std::move(*e));
    co_return Result<void>{};
}

}  // namespace

async::awaitable<Result<std::vector<std::uint8_t>>> Downloader::download_bytes(
    std::string url) const {
    // A plain function, not a coroutine: client_ is copied into the parameter and `this` is not
    // kept in the awaitable's frame.
    return fetch_bytes(client_, std::move(url));
}

async::awaitable<Result<std::string>> Downloader::download_text(std::string url) const {
    return fetch_text(client_, std::move(url));
}

async::awaitable<Result<void>> Downloader::download_to_file(
    std::string url, std::filesystem::path destination) const {
    return fetch_to_file(client_, std::move(url), std::move(destination));
}

}  // namespace kelvane::utils
