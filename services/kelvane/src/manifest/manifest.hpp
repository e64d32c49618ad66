// Manifest: the document that declares which services run: a version and a map from service name
// to Service, plus where it was loaded from (`source`) and when it was stored (`applied_at`).
//
//   auto m = Manifest::from_string(text);   // JSON, else one YAML document; names filled; validated
//
// Plain values; copies are deep; nothing here logs except from_string's DEBUG line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "error/error.hpp"
#include "manifest/service.hpp"

namespace kelvane::manifest {

// Service name (the map key) to service. Callers must not rely on the iteration order.
using ServiceMap = std::map<std::string, Service>;

struct Manifest {
    std::string version;
    ServiceMap services;
    std::optional<std::string> source;
    std::optional<base::UtcTime> applied_at;

    // Manifest text (JSON, else exactly one YAML document) to a validated manifest; empty service
    // names are filled from their keys. Every failure is a Manifest error; when both readers fail
    // the text is "Failed to parse as JSON or YAML: " + the YAML reader's message.
    static Result<Manifest> from_string(std::string_view text);

    // A non-empty version, then every service's own checks; the first failure.
    Result<void> validate() const;

    bool operator==(const Manifest&) const = default;
};

}  // namespace kelvane::manifest
