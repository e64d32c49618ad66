#include "shell/downloads.hpp"

#include <glib.h>

#include <string>
#include <system_error>

namespace tovira::shell {

std::filesystem::path downloads_folder() {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (dir) return dir;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

namespace {

bool taken(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status: a dangling link still names something we must not write through.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

std::filesystem::path download_destination(const std::filesystem::path& folder,
                                           std::string_view suggested) {
    std::filesystem::path name = std::filesystem::path(suggested).filename();
    if (name.empty() || name == "." || name == "..") name = "download";
    std::filesystem::path candidate = folder / name;
    // The view saves without overwriting, so a taken name would lose the download.
    const std::string stem = name.stem().string();
    const std::string extension = name.extension().string();
    for (int n = 1; taken(candidate); ++n) {
        candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    }
    return candidate;
}

}  // namespace tovira::shell
