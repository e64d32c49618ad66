#include "shell/downloads.hpp"

#include <glib.h>

namespace tovira::shell {

std::filesystem::path downloads_folder() {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (dir) return dir;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

std::filesystem::path download_destination(const std::filesystem::path& folder,
                                           std::string_view suggested) {
    return folder / std::filesystem::path(suggested).filename();
}

}  // namespace tovira::shell
