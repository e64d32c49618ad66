// Where a download from the page is saved: the user's downloads folder, under the name the page
// suggested reduced to a plain file name, never over an existing file.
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
