#include "shell/opener.hpp"

#include <gio/gio.h>

namespace tovira::shell {

std::expected<void, std::string> check_openable(std::string_view url) {
    for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
        if (url.starts_with(scheme)) return {};
    }
    return std::unexpected("Not allowed to open " + std::string(url));
}

std::expected<void, std::string> AllowListOpener::open_url(std::string_view url) {
    if (auto ok = check_openable(url); !ok) return ok;
    return launch_(std::string(url));
}

Launcher system_launcher() {
    return [](const std::string& url) -> std::expected<void, std::string> {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            return std::unexpected(message);
        }
        return {};
    };
}

}  // namespace tovira::shell
