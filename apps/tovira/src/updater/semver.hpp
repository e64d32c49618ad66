// Semantic versions (semver 2.0): "MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]", a leading "v"
// accepted ("v0.2.0"), and their precedence: numbers compare numerically, a pre-release comes
// before its release, pre-release identifiers compare one by one (numeric ones numerically and
// before alphanumeric ones, a shorter list first when all else is equal); build metadata does not
// count.
//
//   auto v = updater::parse_version("v1.2.0-rc.1");
//   if (v && *v > current) ...
//
// Refused, with "Invalid version '{text}': {why}": missing parts, leading zeros in a number or a
// numeric pre-release identifier, empty identifiers, characters outside [0-9A-Za-z-], numbers
// beyond 64 bits. Pure; thread-safe.
#pragma once

#include "shell/result.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovira::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;
    std::string build;

    // Precedence; versions that differ only in build metadata are equivalent.
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

shell::Result<Version> parse_version(std::string_view text);

}  // namespace tovira::updater
