// Where a download from the page is saved: the user's downloads folder, under the name the page
// suggested reduced to a plain file name, never over an existing file.
//
//   auto target = download_destination(downloads_folder(), "../../.ssh/report.pdf");
//   // <folder>/report.pdf, or <folder>/report (1).pdf when that exists, ...
//
// The suggested name is untrusted. It is reduced to its last path component ("/" and "\\" both
// separate), control characters (C0, DEL, C1) are dropped and ill-formed UTF-8 becomes U+FFFD.
// A name that is then empty, or made only of dots and spaces ("", ".", ".."), becomes
// "download". A name longer than 200 bytes is cut at a UTF-8 boundary, keeping its extension.
// The extension is from the last dot; leading dots start none (".bashrc" has none). The result
// always lies directly in `folder`.
//
// A name that exists (any entry, a dangling symlink too) is followed by "name (1).ext",
// "name (2).ext", ... ("name (1)" without an extension). After 9999 taken names the last is
// returned: the window saves without overwriting, so that download fails instead of replacing a
// file. The check and the save are not atomic; the no-overwrite save covers that race too.
//
// Thread-safe; download_destination only looks at the folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace tovira::shell {

// The user's downloads folder (XDG's, else ~/Downloads).
std::filesystem::path downloads_folder();

// `folder` / a safe form of `suggested` that names no existing file: "name (1).ext", ...
std::filesystem::path download_destination(const std::filesystem::path& folder,
                                           std::string_view suggested);

}  // namespace tovira::shell
