// Downloader: fetches one URL over http or https, as bytes, as text or into a file.
//
//   KV_CO_TRY(auto downloader, utils::Downloader::with_timeout(base::Duration::from_secs(30)));
//   KV_CO_TRY(std::string text, co_await downloader.download_text(url));
//   KV_CO_TRY_VOID(co_await downloader.download_to_file(source, archive_path));
//
// Its client follows up to 10 redirects (the status test applies to the final response), asks
// for no compression and takes the body exactly as received, adds no request header, verifies
// TLS and honours the environment's proxy settings. `create()` gives a 300 s whole-request
// time-out, `with_timeout(d)` the given one.
//
// Failures, all KelvaneError::Network unless noted ({url} exactly as passed in, {e} the
// client's description):
//   "Failed to create HTTP network client: {e}"     the client cannot be built
//   "Failed to download from '{url}': {e}"          not sent, or no response head (a URL that is
//                                                   not absolute http/https, connection or TLS
//                                                   failure, redirect limit, time-out)
//   "HTTP {status} from '{url}'"                    final status outside 200-299, e.g.
//                                                   "HTTP 404 Not Found from '...'"; the body is
//                                                   not read
//   "Failed to read response from '{url}': {e}"     the body broke off (the time-out included)
//   FileSystem at the destination, "Failed to write archive: {e}"   download_to_file only
//
// download_to_file streams the body into a temporary file beside the destination (".{name}.part-"
// and a random suffix, mode 0600), then syncs it and renames it over the destination; on any
// failure, and when the call is abandoned, the temporary file is removed and the destination is
// untouched. Nothing is created for a non-2xx status. The body never sits whole in memory.
//
// download_text decodes the body after the WHATWG Encoding Standard (http/charset.hpp): BOM,
// then the Content-Type charset, else UTF-8; undecodable bytes become U+FFFD, never an error.
//
// Logs nothing. A Downloader is a cheap handle to one shared client: copy it freely, use it from
// any thread. Each call runs curl on the blocking pool; abandoning the awaiting coroutine (a
// time bound, a dropped task) stops the transfer at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/duration.hpp"
#include "error/error.hpp"
#include "http/client.hpp"

namespace kelvane::utils {

class Downloader {
public:
    static constexpr base::Duration kDefaultTimeout = base::Duration::from_secs(300);

    // The downloader with the 300 s time-out.
    static Result<Downloader> create();
    static Result<Downloader> with_timeout(base::Duration timeout);

    async::awaitable<Result<std::vector<std::uint8_t>>> download_bytes(std::string url) const;
    async::awaitable<Result<std::string>> download_text(std::string url) const;
    async::awaitable<Result<void>> download_to_file(std::string url,
                                                    std::filesystem::path destination) const;

    const http::Client& client() const { return *client_; }

private:
    explicit Downloader(std::shared_ptr<const http::Client> client) : client_(std::move(client)) {}
    std::shared_ptr<const http::Client> client_;
};

}  // namespace kelvane::utils
