// Platform: the operating-system and architecture pair that service variants are keyed by.
//
// Written "os-arch" (linux-amd64). A variant key is either "os" alone, which assumes the arch
// "amd64", or "os-arch"; `Platform::from_str` reads one, `as_string` writes one.
//
//   auto host = Platform::detect();           // {"linux", "amd64"} on this build
//   auto key = host.as_string();              // "linux-amd64"
//   auto p = Platform::from_str("darwin-arm64");
//
// Plain immutable values; nothing here reads the system at run time or logs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelvane::utils {

struct Platform {
    std::string os;
    std::string arch;

    // The platform of this build: os "linux", arch "amd64" for the x86-64 Linux build.
    static Platform detect();

    // Reads a variant key: "os" (arch "amd64") or "os-arch", parts taken unchanged. Three or more
    // hyphen-separated parts fail with "Invalid platform string: '{s}'. Expected format: 'os' or
    // 'os-arch'".
    static std::expected<Platform, std::string> from_str(std::string_view s);

    // os + "-" + arch.
    std::string as_string() const;

    bool operator==(const Platform&) const = default;
};

}  // namespace kelvane::utils
