/*
 * Builds errors as a kind plus the payload fields that kind uses, and renders them as text on
 * demand. Single-text kinds go through with_text; the others fill their own fields and leave the
 * rest empty. message() picks prefix and fields by kind, so a factory and its case there must
 * agree on the fields they use. Foreign failures come in through with_context, which lets
 * context_kind choose the kind from the phrase and then stores phrase and failure as one text.
 */
#include "error/error.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace kelvane {

using K = KelvaneError::Kind;

KelvaneError KelvaneError::io(std::error_code ec) {
    KelvaneError e(K::Io);
    e.io_ = ec;
    return e;
}
// Takes an errno value, which the caller must read before another call can change it. Equality
// covers the category too, so the same number under generic_category() makes an unequal error.
KelvaneError KelvaneError::io_errno(int err) {
    return io(std::error_code(err, std::system_category()));
}

// The kind is not checked: with K::Service the name would stay empty and message() would read
// "Service '' error: ...".
KelvaneError KelvaneError::with_text(Kind kind, std::string text) {
    KelvaneError e(kind);
    e.text_ = std::move(text);
    return e;
}

KelvaneError KelvaneError::config(std::string t) { return with_text(K::Config, std::move(t)); }
KelvaneError KelvaneError::manifest(std::string t) { return with_text(K::Manifest, std::move(t)); }
KelvaneError KelvaneError::process(std::string t) { return with_text(K::Process, std::move(t)); }
KelvaneError KelvaneError::binary(std::string t) { return with_text(K::Binary, std::move(t)); }
KelvaneError KelvaneError::state(std::string t) { return with_text(K::State, std::move(t)); }
KelvaneError KelvaneError::platform(std::string t) { return with_text(K::Platform, std::move(t)); }
KelvaneError KelvaneError::network(std::string t) { return with_text(K::Network, std::move(t)); }
KelvaneError KelvaneError::api(std::string t) { return with_text(K::Api, std::move(t)); }
KelvaneError KelvaneError::serialization(std::string t) {
    return with_text(K::Serialization, std::move(t));
}
KelvaneError KelvaneError::resource_limit(std::string t) {
    return with_text(K::ResourceLimit, std::move(t));
}
KelvaneError KelvaneError::invalid_state_transition(std::string t) {
    return with_text(K::InvalidStateTransition, std::move(t));
}
KelvaneError KelvaneError::timeout(std::string t) { return with_text(K::Timeout, std::move(t)); }
KelvaneError KelvaneError::permission_denied(std::string t) {
    return with_text(K::PermissionDenied, std::move(t));
}
KelvaneError KelvaneError::template_error(std::string t) {
    return with_text(K::Template, std::move(t));
}
KelvaneError KelvaneError::service_control(std::string t) {
    return with_text(K::ServiceControl, std::move(t));
}

KelvaneError KelvaneError::service(std::string name, std::string message) {
    KelvaneError e(K::Service);
    e.name_ = std::move(name);
    e.text_ = std::move(message);
    return e;
}
KelvaneError KelvaneError::health_check(std::string name, std::string message) {
    KelvaneError e(K::HealthCheck);
    e.name_ = std::move(name);
    e.text_ = std::move(message);
    return e;
}
KelvaneError KelvaneError::file_system(std::filesystem::path path, std::string message) {
    KelvaneError e(K::FileSystem);
    e.path_ = std::move(path);
    e.text_ = std::move(message);
    return e;
}
KelvaneError KelvaneError::service_not_found(std::string name) {
    KelvaneError e(K::ServiceNotFound);
    e.name_ = std::move(name);
    return e;
}
KelvaneError KelvaneError::unsupported_service_type(std::string type_name,
                                                    std::vector<std::string> supported) {
    KelvaneError e(K::UnsupportedServiceType);
    e.name_ = std::move(type_name);
    e.supported_ = std::move(supported);
    return e;
}

std::string KelvaneError::message() const {
    // There is no default label, so a compiler's switch warning can point out a kind that was
    // added without a case.
    switch (kind_) {
        case K::Io:
            return "I/O error: " + io_.message();
        case K::Config:
            return "Configuration error: " + text_;
        case K::Manifest:
            return "Manifest error: " + text_;
        case K::Service:
            return "Service '" + name_ + "' error: " + text_;
        case K::Process:
            return "Process error: " + text_;
        case K::HealthCheck:
            return "Health check failed for '" + name_ + "': " + text_;
        case K::Binary:
            return "Binary management error: " + text_;
        case K::State:
            return "State error: " + text_;
        case K::Platform:
            return "Platform error: " + text_;
        case K::Network:
            return "Network error: " + text_;
        case K::FileSystem:
            // A path need not be valid UTF-8, so it is converted lossily for display only; path()
            // still returns the original.
            return "File system error at '" + base::to_utf8_lossy(path_.native()) + "': " + text_;
        case K::Api:
            return "API error: " + text_;
        case K::Serialization:
            return "Serialization error: " + text_;
        case K::ResourceLimit:
            return "Resource limit exceeded: " + text_;
        case K::ServiceNotFound:
            return "Service '" + name_ + "' not found";
        case K::InvalidStateTransition:
            return "Invalid state transition: " + text_;
        case K::Timeout:
            return "Operation timed out: " + text_;
        case K::PermissionDenied:
            return "Permission denied: " + text_;
        case K::Template:
            return "Template error: " + text_;
        case K::UnsupportedServiceType:
            // The names appear in the order given: type "x" with {"a", "b"} reads "Unsupported
            // service type 'x'. Supported types: a, b". An empty list leaves nothing after the
            // colon.
            return "Unsupported service type '" + name_ +
                   "'. Supported types: " + fmt::format("{}", fmt::join(supported_, ", "));
        case K::ServiceControl:
            return "Service control error: " + text_;
    }
    // Reached only by a value outside the enumerators, as each listed kind returns above.
    return text_;
}

KelvaneError::Kind context_kind(std::string_view context) {
    struct Row {
        std::initializer_list<std::string_view> words;
        K kind;
    };
    // Row order is the precedence, not the position in the phrase: "render manifest template"
    // gives Manifest, because that row comes before Template's. Words match as substrings, so
    // "processing" selects Process.
    static const Row rows[] = {
        {{"config", "configuration"}, K::Config},
        {{"manifest"}, K::Manifest},
        {{"process"}, K::Process},
        {{"network"}, K::Network},
        {{"state", "database"}, K::State},
        {{"binary"}, K::Binary},
        {{"template", "render"}, K::Template},
    };
    const std::string lower = base::to_lower_unicode(context);
    for (const auto& row : rows) {
        for (auto w : row.words) {
            if (lower.find(w) != std::string::npos) return row.kind;
        }
    }
    // A phrase without a keyword, an empty one included, counts as configuration.
    return K::Config;
}

// For "Load manifest" and "not found" the stored text is "Load manifest: not found", and message()
// shows "Manifest error: Load manifest: not found". Each kind that context_kind can return holds a
// single text, as with_text requires.
KelvaneError with_context(std::string_view context, std::string_view failure_text) {
    std::string text;
    text.reserve(context.size() + 2 + failure_text.size());
    text.append(context).append(": ").append(failure_text);
    return KelvaneError::with_text(context_kind(context), std::move(text));
}

}  // namespace kelvane
