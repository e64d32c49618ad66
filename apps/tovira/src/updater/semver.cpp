/*
 * Splits version text into a Version and orders two of them by precedence. parse_version cuts the
 * text from its right end inwards, build metadata first, then the pre-release, then the three core
 * numbers, and stops at the first fault. The ordering counts on what the parser has refused:
 * compare_identifiers ranks numbers correctly only when they carry no leading zeros. Calls share
 * no state.
 */
#include "updater/semver.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <tuple>

namespace tovira::updater {

namespace {

// False for empty text, which std::all_of alone would accept; this is how the empty middle part of
// "1..2" gets refused.
bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True for empty text, so the callers test for an empty identifier themselves.
bool identifier_chars(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '-';
    });
}

std::optional<std::uint64_t> to_number(std::string_view s) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// Keeps empty parts: "a..b" gives "a", "" and "b", and empty text gives one empty part. The views
// point into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    while (true) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// Why `part` is no valid numeric part, or nothing when it is one.
std::optional<std::string> numeric_fault(std::string_view part, std::string_view what) {
    if (!all_digits(part)) return std::string(what) + " must be a number";
    // The size test lets a lone "0" through.
    if (part.size() > 1 && part[0] == '0') return std::string(what) + " has a leading zero";
    if (!to_number(part)) return std::string(what) + " is too large";
    return std::nullopt;
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
    bool a_num = all_digits(a);
    bool b_num = all_digits(b);
    if (a_num && b_num) {
        // No leading zeros: the longer number is the larger one.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
        c != 0) {
        return c;
    }
    if (prerelease.empty() || other.prerelease.empty()) {
        // A release ranks above every pre-release of it.
        return prerelease.empty() <=> other.prerelease.empty();
    }
    // With "rc" against "rc.1" the shared first identifier ties, so the sizes decide, 1 against 2,
    // and "rc" ranks lower.
    std::size_t n = std::min(prerelease.size(), other.prerelease.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifiers(prerelease[i], other.prerelease[i]); c != 0) return c;
    }
    return prerelease.size() <=> other.prerelease.size();
}

shell::Result<Version> parse_version(std::string_view text) {
    auto fail = [text](std::string why) -> shell::Result<Version> {
        return shell::Failure("Invalid version '" + std::string(text) + "': " + why);
    };
    std::string_view rest = text;
    if (!rest.empty() && rest[0] == 'v') rest.remove_prefix(1);

    Version v;
    // Cut off before the dash is looked for, since build metadata may hold dashes: "1.0.0+a-b" has
    // no pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (std::string_view id : split(build, '.')) {
            if (id.empty() || !identifier_chars(id)) return fail("invalid build metadata");
        }
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // The first dash ends the core; later ones belong to the identifiers, so "1.0.0-a-b" has the
    // single identifier "a-b".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (std::string_view id : split(rest.substr(dash + 1), '.')) {
            if (id.empty() || !identifier_chars(id)) return fail("invalid pre-release identifier");
            // "01" is refused here, while "0a" is not a number and passes.
            if (all_digits(id)) {
                if (auto fault = numeric_fault(id, "a numeric pre-release identifier")) {
                    return fail(*fault);
                }
            }
            v.prerelease.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3) return fail("expected MAJOR.MINOR.PATCH");
    const char* names[] = {"the major version", "the minor version", "the patch version"};
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        // numeric_fault has already tried to_number, so the value dereferenced below exists.
        if (auto fault = numeric_fault(core[i], names[i])) return fail(*fault);
        *fields[i] = *to_number(core[i]);
    }
    return v;
}

}  // namespace tovira::updater
