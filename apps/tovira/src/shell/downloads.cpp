#include "shell/downloads.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <string>
#include <system_error>
#include <utility>

#include "base/utf8.hpp"

namespace tovira::shell {
namespace {

namespace fs = std::filesystem;

// Leaves room for " (N)" and for the temporary suffix a download is written under, within the
// usual 255-byte limit of a file name.
constexpr std::size_t kMaxNameBytes = 200;
constexpr unsigned kMaxSuffix = 9999;
constexpr std::string_view kFallbackName = "download";

bool is_control(std::string_view sequence) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
    if (sequence.size() == 1) return byte(0) < 0x20 || byte(0) == 0x7f;
    return sequence.size() == 2 && byte(0) == 0xc2 && byte(1) < 0xa0;  // U+0080..U+009F
}

// The last path component, without control characters, as valid UTF-8.
std::string plain_name(std::string_view suggested) {
    if (auto separator = suggested.find_last_of("/\\"); separator != std::string_view::npos)
        suggested.remove_prefix(separator + 1);
    std::string name;
    for (std::size_t i = 0; i < suggested.size();) {
        auto sequence = kelvane::base::utf8_sequence(suggested, i);
        std::string_view bytes = suggested.substr(i, sequence.length);
        i += sequence.length;
        if (!sequence.valid) {
            name += kelvane::base::kReplacementCharacter;
        } else if (!is_control(bytes)) {
            name += bytes;
        }
    }
    return name;
}

// {"report", ".pdf"}; leading dots start no extension: {".bashrc", ""}.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || name.find_first_not_of('.') > dot) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// The longest prefix of valid UTF-8 `s` within `max` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    while (max > 0 && (static_cast<unsigned char>(s[max]) & 0xc0) == 0x80) --max;
    return s.substr(0, max);
}

std::string capped(std::string name) {
    if (name.size() <= kMaxNameBytes) return name;
    auto [stem, extension] = split_extension(name);
    if (extension.size() < kMaxNameBytes) {
        std::string_view kept = utf8_prefix(stem, kMaxNameBytes - extension.size());
        if (!kept.empty()) return std::string(kept).append(extension);
    }
    return std::string(utf8_prefix(name, kMaxNameBytes));
}

bool is_taken(const fs::path& path) {
    std::error_code error;
    // Not following symlinks: a dangling one is taken, or the save would write through it. An
    // entry that cannot be looked at counts as taken too.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

}  // namespace

std::filesystem::path downloads_folder() {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (dir) return dir;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

std::filesystem::path download_destination(const std::filesystem::path& folder,
                                           std::string_view suggested) {
    std::string name = capped(plain_name(suggested));
    if (name.find_first_not_of(". ") == std::string::npos) name = kFallbackName;
    fs::path candidate = folder / name;
    auto [stem, extension] = split_extension(name);
    for (unsigned n = 1; n <= kMaxSuffix && is_taken(candidate); ++n)
        candidate = folder / fmt::format("{} ({}){}", stem, n, extension);
    return candidate;
}

}  // namespace tovira::shell
