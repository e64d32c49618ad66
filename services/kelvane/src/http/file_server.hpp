// The directory file server: answers GET and HEAD with the files of a site tree.
//
//   KV_TRY(auto root, SiteRoot::open(dir));
//   Handler files = file_server(std::move(root), {});
//
// The request's (routed) path is percent-decoded and split into segments; a ".." segment, a NUL
// or a bad escape gives 404, as does anything SiteRoot refuses (missing, outside the real root).
// A path ending in "/" names a directory and is answered with its index file; a directory named
// without the trailing "/" is redirected (307) to the same path with it, so relative links in
// the page resolve. Files up to one chunk are read whole; larger ones stream in chunks of
// `chunk_size` bytes (a connection sends them with sendfile while they are in the page cache).
// Reads that would wait for the disk run on the blocking pool. Content-Type comes from the ending
// of the file name (`content_type_for`). The index file's answer carries `index_cache_control`, so
// a changed site shows at once. Other methods get 405 with "Allow: GET, HEAD". No ranges, no
// precompressed variants, no conditional requests.
//
// The handler is immutable and may serve any number of requests at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/site_root.hpp"

namespace kelvane::http {

struct FileServerOptions {
    std::string index_file = "index.html";
    std::string index_cache_control = "no-cache";
    std::size_t chunk_size = 65536;
};

Handler file_server(SiteRoot root, FileServerOptions options);

// The Content-Type for a file name, by its ending (ASCII case-insensitive);
// "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view file_name);

// `text` with %XX escapes decoded; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

// A stream of the rest of an open regular file, `size` bytes, read `chunk_size` at a time on
// the blocking pool. Ends with an error if the file turns out shorter.
std::unique_ptr<BodyStream> file_stream(base::UniqueFd fd, std::uint64_t size,
                                        std::size_t chunk_size);

}  // namespace kelvane::http
