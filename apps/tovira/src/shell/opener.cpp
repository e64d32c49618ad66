/*
 * Checks a URL against a short list of schemes and passes only accepted ones to a launcher that
 * the caller supplies. Refusals come back as text without the launcher being called, and the
 * system launcher turns GIO's error into text of the same result type.
 */
#include "shell/opener.hpp"

#include <gio/gio.h>

#include <algorithm>

namespace tovira::shell {

namespace {

std::string refusal(std::string_view url) {
    return "Not allowed to open " + std::string(url) +
           ": only mailto:, tel:, http: and https: URLs are opened";
}

bool has_control_or_space(std::string_view text) {
    // Unsigned, so the bytes of non-ASCII UTF-8 text, 0x80 and up, don't turn negative and count
    // as control characters.
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

Result<void> check_openable(std::string_view url) {
    if (url.empty() || has_control_or_space(url)) return std::unexpected(refusal(url));
    for (std::string_view scheme : {"mailto:", "tel:"}) {
        // A bare "mailto:" or "tel:" is refused; the match is case-sensitive.
        if (url.starts_with(scheme) && url.size() > scheme.size()) return {};
    }
    if (url.starts_with("http://") || url.starts_with("https://")) {
        // A web URL must parse and name a host; GLib's parser is the one the launcher uses.
        std::string text(url);
        GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
        bool ok = uri && g_uri_get_host(uri) && *g_uri_get_host(uri) != '\0';
        if (uri) g_uri_unref(uri);
        if (ok) return {};
    }
    return std::unexpected(refusal(url));
}

Result<void> AllowListOpener::open_url(std::string_view url) {
    if (auto ok = check_openable(url); !ok) return ok;
    return launch_(std::string(url));
}

Launcher system_launcher() {
    return [](const std::string& url) -> Result<void> {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            // The text is copied out before g_clear_error frees it.
            std::string message = "Failed to open " + url + ": " +
                                  (error ? error->message : std::string("unknown error"));
            g_clear_error(&error);
            return std::unexpected(message);
        }
        return {};
    };
}

}  // namespace tovira::shell
