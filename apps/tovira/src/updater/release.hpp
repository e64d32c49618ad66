// The release description our update endpoint serves ("latest.json"):
//
//   {"version": "0.2.0", "notes": "...", "pub_date": "2026-01-31T12:00:00Z",
//    "url": "https://.../tovira-0.2.0-linux-x86_64.tar.gz",
//    "signature": "untrusted comment: ...\n...\ntrusted comment: ...\n...\n"}
//
// "version" and "url" are required; "notes", "pub_date" (RFC 3339) and "signature" (the text of
// the package's minisign signature file) may be absent or null. A missing signature is read here
// and refused when the package is verified, so the user sees why the update failed. Other keys
// are ignored. Errors: the record reader's text, e.g. "missing field `url` at line 1 column 20".
//
// The version a package is, though, is never taken from this unsigned description alone: the
// release tooling signs each package with its version in the signature's trusted comment, which
// the global signature covers, as one of its fields (separated by tabs or spaces, like minisign's
// own "timestamp:..." and "file:..."):
//
//   minisign -S -m tovira-0.2.0-linux-x86_64.tar.gz
//            -t "$(printf 'version:0.2.0\tfile:tovira-0.2.0-linux-x86_64.tar.gz')"
//
// `signed_version` reads that field. Errors:
//   "The package's signature names no version: its trusted comment has no \"version:\" field"
//   "The package's signature names more than one version"
//   "The package's signature names an invalid version: {semver's text}"
// Pure; thread-safe.
#pragma once

#include "base/time.hpp"
#include "shell/result.hpp"
#include "updater/semver.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tovira::updater {

struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<kelvane::base::UtcTime> pub_date;
    std::string url;
    std::optional<std::string> signature;
};

shell::Result<Release> parse_release(std::string_view json_text);

struct SignedVersion {
    std::string text;  // as the trusted comment writes it
    Version version;
};

// Only meaningful once the trusted comment's signature has been verified (minisign.hpp).
shell::Result<SignedVersion> signed_version(std::string_view trusted_comment);

}  // namespace tovira::updater
