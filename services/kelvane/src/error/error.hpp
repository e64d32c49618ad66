// KelvaneError: the one error type of the orchestrator, and Result<T>.
//
// Every fallible operation returns Result<T>, a [[nodiscard]] std::expected<T, KelvaneError>.
// An error is shown only as its message text (`message()`), whose form is fixed per kind.
// `context()` wraps a foreign failure with a phrase and picks the kind from words of that phrase.
//
//   Result<int> parse(std::string_view s);
//   auto r = kelvane::context(parse_duration(text), "Invalid restart delay configuration '5x'");
//
// Values are plain: safe to move between threads; nothing here logs.
//
// Layering: error/ sits above base/text and below everything else. It includes nothing of ours
// but base/text (the path's display form, and the Unicode lower-casing of the keyword rule), so
// base/text never includes error/; base/fs, base/decode and every other module may.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace kelvane {

class KelvaneError {
public:
    // Kinds in their fixed order; the number is the kind's position.
    enum class Kind {
        Io,
        Config,
        Manifest,
        Service,
        Process,
        HealthCheck,
        Binary,
        State,
        Platform,
        Network,
        FileSystem,
        Api,
        Serialization,
        ResourceLimit,
        ServiceNotFound,
        InvalidStateTransition,
        Timeout,
        PermissionDenied,
        Template,
        UnsupportedServiceType,
        ServiceControl,
    };

    // Constructors, one per kind with its payload.
    static KelvaneError io(std::error_code ec);
    static KelvaneError io_errno(int err);  // io(std::error_code(err, system_category()))
    static KelvaneError config(std::string text);
    static KelvaneError manifest(std::string text);
    static KelvaneError service(std::string name, std::string message);
    static KelvaneError process(std::string text);
    static KelvaneError health_check(std::string name, std::string message);
    static KelvaneError binary(std::string text);
    static KelvaneError state(std::string text);
    static KelvaneError platform(std::string text);
    static KelvaneError network(std::string text);
    static KelvaneError file_system(std::filesystem::path path, std::string message);
    static KelvaneError api(std::string text);
    static KelvaneError serialization(std::string text);
    static KelvaneError resource_limit(std::string text);
    static KelvaneError service_not_found(std::string name);
    static KelvaneError invalid_state_transition(std::string text);
    static KelvaneError timeout(std::string text);
    static KelvaneError permission_denied(std::string text);
    static KelvaneError template_error(std::string text);
    static KelvaneError unsupported_service_type(std::string type_name,
                                                 std::vector<std::string> supported);
    static KelvaneError service_control(std::string text);
    // A kind whose payload is a single text (every kind but Io, Service, HealthCheck, FileSystem,
    // ServiceNotFound and UnsupportedServiceType, for which this is a programming error).
    static KelvaneError with_text(Kind kind, std::string text);

    Kind kind() const { return kind_; }
    // The kind's message, e.g. "Service 'web' not found". The only rendering of an error.
    std::string message() const;

    // Payload access. `text()` is the single text payload (or the message of a two-part kind's
    // second part); `name()` the service or type name of the kinds that carry one.
    const std::string& text() const { return text_; }
    const std::string& name() const { return name_; }
    const std::error_code& io_code() const { return io_; }
    const std::filesystem::path& path() const { return path_; }
    const std::vector<std::string>& supported() const { return supported_; }

    bool operator==(const KelvaneError&) const = default;

private:
    KelvaneError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string name_;
    std::string text_;
    std::error_code io_;
    std::filesystem::path path_;
    std::vector<std::string> supported_;
};

// std::expected that must be looked at: a call whose Result is dropped does not compile quietly
// (drop one on purpose with ignore_error below). It converts to and from std::expected.
template <typename T, typename E>
class [[nodiscard]] Expected : public std::expected<T, E> {
public:
    using Base = std::expected<T, E>;
    using Base::Base;
    Expected() = default;
    Expected(const Base& other) : Base(other) {}
    Expected(Base&& other) : Base(std::move(other)) {}
};

template <typename T>
using Result = Expected<T, KelvaneError>;

using Unexpected = std::unexpected<KelvaneError>;

// The kind that a context phrase selects (case-insensitive keyword rule, first match wins).
KelvaneError::Kind context_kind(std::string_view context);

// Wraps a failure shown as `failure_text` with a context: ctx + ": " + failure_text, in the kind
// selected by context_kind(ctx).
KelvaneError with_context(std::string_view context, std::string_view failure_text);

// ErrorContext: passes a success through unchanged; turns a failure whose error can be shown as
// text (std::string, or anything with message()) into a KelvaneError by with_context.
template <typename T, typename E>
Result<T> context(std::expected<T, E> r, std::string_view ctx) {
    if (r) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*r);
        }
    }
    if constexpr (requires(const E& e) { std::string_view(e); }) {
        return std::unexpected(with_context(ctx, std::string_view(r.error())));
    } else {
        return std::unexpected(with_context(ctx, r.error().message()));
    }
}

// Drops an error on purpose; `why` documents the reason at the call site.
template <typename T>
void ignore_error(const Result<T>&, std::string_view /*why*/) {}

}  // namespace kelvane

// Early return on error: `KV_TRY(auto x, f());` or `KV_TRY_VOID(g());`.
#define KV_CONCAT_INNER(a, b) a##b
#define KV_CONCAT(a, b) KV_CONCAT_INNER(a, b)
#define KV_TRY_IMPL(tmp, decl, expr)                          \
    auto tmp = (expr);                                        \
    if (!tmp) return std::unexpected(std::move(tmp).error()); \
    decl = std::move(*tmp)
#define KV_TRY(decl, expr) KV_TRY_IMPL(KV_CONCAT(kv_try_, __LINE__), decl, expr)
#define KV_TRY_VOID(expr)                                                   \
    do {                                                                    \
        auto kv_try_v = (expr);                                             \
        if (!kv_try_v) return std::unexpected(std::move(kv_try_v).error()); \
    } while (0)
// Coroutine forms.
#define KV_CO_TRY_IMPL(tmp, decl, expr)                          \
    auto tmp = (expr);                                           \
    if (!tmp) co_return std::unexpected(std::move(tmp).error()); \
    decl = std::move(*tmp)
#define KV_CO_TRY(decl, expr) KV_CO_TRY_IMPL(KV_CONCAT(kv_try_, __LINE__), decl, expr)
#define KV_CO_TRY_VOID(expr)                                                   \
    do {                                                                       \
        auto kv_try_v = (expr);                                                \
        if (!kv_try_v) co_return std::unexpected(std::move(kv_try_v).error()); \
    } while (0)
