/*
 * Names the operating system and architecture the program was compiled for, and converts such a
 * pair to and from hyphenated text. Detection is settled by preprocessor macros.
 */
#include "utils/platform.hpp"

#include <fmt/format.h>

namespace kelvane::utils {

namespace {

constexpr std::string_view kDefaultArch = "amd64";

constexpr std::string_view build_os() {
#if defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(_WIN32)
    return "windows";
#else
    return "unknown";
#endif
}

constexpr std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#else
    return "unknown";
#endif
}

}  // namespace

Platform Platform::detect() { return Platform{std::string(build_os()), std::string(build_arch())}; }

// "linux" gives {linux, amd64}, "linux-arm64" gives {linux, arm64}, and "a-b-c" fails on its
// second hyphen. Names are not checked against a known list, and empty parts are accepted.
std::expected<Platform, std::string> Platform::from_str(std::string_view s) {
    auto first = s.find('-');
    if (first == std::string_view::npos) {
        return Platform{std::string(s), std::string(kDefaultArch)};
    }
    auto rest = s.substr(first + 1);
    if (rest.find('-') != std::string_view::npos) {
        return std::unexpected(
            fmt::format("Invalid platform string: '{}'. Expected format: 'os' or 'os-arch'", s));
    }
    return Platform{std::string(s.substr(0, first)), std::string(rest)};
}

// Always writes both parts, so "linux" read by from_str comes back as "linux-amd64".
std::string Platform::as_string() const { return os + "-" + arch; }

}  // namespace kelvane::utils
