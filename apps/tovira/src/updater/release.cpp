/*
 * Reads the JSON release description through a table of fields, and separately extracts the
 * version from a signature's trusted comment. The description's version stays plain text, while
 * the signed one is parsed as well. Neither function verifies a signature.
 */
#include "updater/release.hpp"

#include "base/decode/document.hpp"

#include <optional>

namespace tovira::updater {

// Ties each JSON key to its member and says whether it may be missing; a field added to Release
// needs an entry here to be filled.
constexpr auto describe_record(kelvane::decode::Tag<Release>) {
    using namespace kelvane::decode;
    return record<Release>("Release", required("version", &Release::version),
                           optional("notes", &Release::notes),
                           optional("pub_date", &Release::pub_date), required("url", &Release::url),
                           optional("signature", &Release::signature));
}

shell::Result<Release> parse_release(std::string_view json_text) {
    auto read = kelvane::decode::from_json_text<Release>(json_text);
    if (!read) return shell::Failure(read.error().message);
    return std::move(*read);
}

shell::Result<SignedVersion> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view kField = "version:";
    std::optional<std::string_view> found;
    std::string_view rest = trusted_comment;
    while (!rest.empty()) {
        const auto end = rest.find_first_of(" \t");
        // "version:0.2.0\tfile:x" is cut into two fields. Neighbouring separators give empty
        // fields, which match nothing.
        const std::string_view field = rest.substr(0, end);
        if (field.starts_with(kField)) {
            // A repeat is refused even when both values agree, which is why the scan goes on after
            // the first match.
            if (found) return shell::Failure("The package's signature names more than one version");
            found = field.substr(kField.size());
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (!found) {
        return shell::Failure(
            "The package's signature names no version: its trusted comment has no \"version:\" "
            "field");
    }
    auto version = parse_version(*found);
    if (!version) {
        return shell::Failure("The package's signature names an invalid version: " +
                              version.error());
    }
    // The field is a view into the caller's comment, so its text is copied for the result.
    return SignedVersion{std::string(*found), std::move(*version)};
}

}  // namespace tovira::updater
