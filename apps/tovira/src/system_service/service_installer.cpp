/*
 * Installs, starts, checks and removes the daemon as a user-level service, and offers these
 * operations as named commands. Each operation opens the native service manager afresh through
 * open_service, makes one call on it and prefixes the error with what was being tried.
 * setup_daemon_service_internal combines them: it keeps a healthy service, tries to start an
 * installed one, and otherwise installs, starts and waits. Health is judged by the daemon's HTTP
 * answer and not by the manager's state. Progress goes out as events when an App is given.
 */
#include "system_service/service_installer.hpp"

#include "base/async/time.hpp"
#include "base/decode/json_input.hpp"
#include "base/fs.hpp"
#include "base/json/writer.hpp"
#include "http/client.hpp"
#include "system_service/launchd_plist.hpp"
#include "system_service/resource_dir.hpp"
#include "system_service/service_manager.hpp"

#include <memory>
#include <span>
#include <system_error>
#include <utility>

namespace tovira {

namespace {

namespace fs = std::filesystem;
using kelvane::async::awaitable;

// The manager and label every operation starts from: the common frame's first three steps.
struct ManagedService {
    std::unique_ptr<ServiceManager> manager;
    ServiceLabel label;
};

// The level is set before the manager is handed out, so no caller can act on it at another level.
// Errors from here already name the step that failed and reach the caller without a further
// prefix.
shell::Result<ManagedService> open_service() {
    auto manager = native_service_manager();
    if (!manager) return std::unexpected("Failed to detect service manager: " + manager.error());
    if (auto level = (*manager)->set_level(ServiceLevel::User); !level) {
        return std::unexpected("Failed to set service level: " + level.error());
    }
    auto label = parse_service_label(kServiceLabel);
    if (!label) return std::unexpected("Invalid service label: " + label.error());
    return ManagedService{std::move(*manager), std::move(*label)};
}

// Success passes through unchanged. An error "access denied" under "Failed to start service"
// becomes "Failed to start service: access denied".
template <class T>
shell::Result<T> prefixed(shell::Result<T> result, std::string_view what) {
    if (!result) return std::unexpected(std::string(what) + ": " + result.error());
    return result;
}

// The status document, read only for a 2xx answer and only up to a size no real one comes near.
class StatusBodySink final : public kelvane::http::BodySink {
public:
    static constexpr std::size_t kLimit = 1024 * 1024;
    bool on_head(const kelvane::http::ResponseHead& head) override { return head.success(); }
    bool on_body(std::span<const char> piece) override {
        // A piece that would cross the limit is refused whole: with 1,048,000 bytes held, 1,000
        // more would make 1,049,000, which is over 1,048,576.
        if (body.size() + piece.size() > kLimit) return false;
        body.append(piece.data(), piece.size());
        return true;
    }
    std::string body;
};

// Requires one complete JSON object with both keys and nothing after it; the values are not looked
// at. Another program that answers on the same address with a success status is thus not taken for
// the daemon.
bool is_orchestrator_status(std::string_view body) {
    kelvane::decode::JsonInput input(body);
    auto value = input.read_value();
    if (!value || !input.finish()) return false;
    return value->is_object() && value->find("status") && value->find("version");
}

awaitable<bool> probe_until_healthy(HealthWait wait) {
    for (int probe = 0; probe < kHealthProbes; ++probe) {
        // The pause comes before each probe, the first included, which gives a service just
        // started time to come up.
        co_await kelvane::async::sleep(wait.interval);
        if (co_await is_daemon_healthy(wait.probe_timeout)) co_return true;
    }
    co_return false;
}

// A command has to return a JSON value, so success without a result becomes null.
shell::CommandResult null_or_error(const shell::Result<void>& result) {
    if (!result) return std::unexpected(result.error());
    return kelvane::json::Value(nullptr);
}

awaitable<shell::CommandResult> setup_command(shell::App& app) {
    co_return null_or_error(co_await setup_daemon_service_internal(app));
}

awaitable<shell::CommandResult> check_status_command() {
    auto installed = co_await is_service_installed();
    if (!installed) co_return std::unexpected(installed.error());
    ServiceStatus status{.installed = *installed};
    // The daemon is probed only when the service is installed; one started by other means is
    // reported as not installed, and its health is not checked.
    if (status.installed) status.running = co_await is_daemon_healthy();
    co_return status.to_json();
}

awaitable<shell::CommandResult> cleanup_command() {
    if (auto stopped = co_await stop_daemon_service(); !stopped) {
        // A service that is not running cannot be stopped; removing it is what was asked.
    }
    // The result of the uninstall alone decides the answer; a failed stop is dropped.
    co_return null_or_error(co_await uninstall_daemon_service());
}

awaitable<shell::CommandResult> start_command() {
    // Without an App no progress events are sent, so the caller learns the outcome from the reply
    // alone.
    co_return null_or_error(co_await start_daemon_service(nullptr));
}

awaitable<shell::CommandResult> stop_command() {
    co_return null_or_error(co_await stop_daemon_service());
}

}  // namespace

kelvane::json::Value ServiceStatus::to_json() const {
    return kelvane::json::Object{{"installed", installed}, {"running", running}};
}

void emit_service_event(shell::App& app, std::string_view event, std::string_view payload) {
    std::string json;
    // Listeners receive JSON, so the plain text is quoted and escaped into a JSON string first.
    kelvane::json::append_quoted(json, payload);
    app.events().emit(event, json);
}

awaitable<shell::Result<void>> install_daemon_service(shell::App* app, fs::path program) {
    if (app) emit_service_event(*app, "service:installing", "Installing daemon service");
    KV_CO_TRY(ManagedService service, open_service());
    InstallRequest request;
    request.label = service.label;
    request.program = std::move(program);
    // The template in launchd_plist.cpp spells out the same arguments, so a change here has to be
    // made there too.
    request.args = {"run", "--api-enabled", "--api-port", "7333"};
    if (service.manager->kind() == ManagerKind::Launchd) {
        // The text is built from request.program before the request is moved into install.
        request.contents = launchd_plist(kelvane::base::display_path(request.program));
    }
    co_return prefixed(co_await service.manager->install(std::move(request)),
                       "Failed to install service");
}

awaitable<shell::Result<void>> uninstall_daemon_service() {
    KV_CO_TRY(ManagedService service, open_service());
    co_return prefixed(co_await service.manager->uninstall(service.label),
                       "Failed to uninstall service");
}

awaitable<shell::Result<void>> start_daemon_service(shell::App* app) {
    if (app) emit_service_event(*app, "service:starting", "Starting daemon service");
    KV_CO_TRY(ManagedService service, open_service());
    co_return prefixed(co_await service.manager->start(service.label), "Failed to start service");
}

awaitable<shell::Result<void>> stop_daemon_service() {
    KV_CO_TRY(ManagedService service, open_service());
    co_return prefixed(co_await service.manager->stop(service.label), "Failed to stop service");
}

awaitable<shell::Result<bool>> is_service_installed() {
    KV_CO_TRY(ManagedService service, open_service());
    KV_CO_TRY(ServiceState state, prefixed(co_await service.manager->status(service.label),
                                           "Failed to check service status"));
    // Any state but NotInstalled counts, so a service that is installed but stopped gives true.
    co_return state != ServiceState::NotInstalled;
}

// Every failure, from creating the client to a body of the wrong shape, comes back as false.
// Callers cannot tell a daemon that is down from one that answers wrongly.
awaitable<bool> is_daemon_healthy(std::chrono::milliseconds timeout) {
    kelvane::http::ClientOptions options;
    options.timeout = timeout;
    // Without redirects or a proxy from the environment, the answer comes from the health address
    // itself.
    options.follow_redirects = false;
    options.use_environment_proxy = false;
    auto client = kelvane::http::Client::create(options);
    if (!client) co_return false;
    auto sink = std::make_shared<StatusBodySink>();
    auto head = co_await client->fetch(std::string(kHealthUrl), sink);
    co_return head && head->success() && is_orchestrator_status(sink->body);
}

awaitable<shell::Result<void>> wait_for_daemon_healthy(shell::App* app, HealthWait wait) {
    if (app) {
        emit_service_event(*app, "service:health_check", "Waiting for service to become healthy");
    }
    // The bound covers all the pauses and one full probe timeout. Probes that run long one after
    // another can therefore be cut off before the last one is made.
    const auto bound = kHealthProbes * wait.interval + wait.probe_timeout;
    auto probes = probe_until_healthy(wait);
    const std::optional<bool> healthy =
        co_await kelvane::async::with_timeout(std::move(probes), bound);
    // An empty optional means the time ran out and false means every probe failed; both give the
    // same error.
    if (healthy && *healthy) co_return shell::Result<void>{};
    co_return std::unexpected(std::string("Service failed to become healthy within 10 seconds"));
}

awaitable<shell::Result<void>> setup_daemon_service_internal(shell::App& app,
                                                             SetupOptions options) {
    emit_service_event(app, "service:checking", "Checking service status");
    // A status that cannot be read counts as not installed: installing is the way forward.
    auto installed = co_await is_service_installed();
    if (installed && *installed) {
        // A service that already answers is left alone, so running setup again changes nothing.
        if (co_await is_daemon_healthy(options.health.probe_timeout)) {
            emit_service_event(app, "service:ready", "Service already running");
            co_return shell::Result<void>{};
        }
        // The inner calls get no App, so only this function's own events reach the page during
        // setup.
        auto started = co_await start_daemon_service(nullptr);
        // `started` takes over the result of the wait, so a failed start and a service that never
        // became healthy both fall through to the installation below. Their error text is dropped.
        if (started) started = co_await wait_for_daemon_healthy(nullptr, options.health);
        if (started) {
            emit_service_event(app, "service:ready", "Service started");
            co_return shell::Result<void>{};
        }
        emit_service_event(app, "service:installing", "Reinstalling service");
    }
    emit_service_event(app, "service:installing", "Installing service");
    // A caller may supply its own lookup in the options; an empty one means the directory derived
    // from the running executable.
    auto dir = options.resource_dir ? options.resource_dir() : resource_dir();
    if (!dir) co_return std::unexpected("Failed to get resource dir: " + dir.error());
    KV_CO_TRY(fs::path program, locate_service_binary(*dir));
    // Each step needs the one before it, and the first failure ends the setup with its own error,
    // without a "service:ready" event.
    KV_CO_TRY_VOID(co_await install_daemon_service(nullptr, std::move(program)));
    KV_CO_TRY_VOID(co_await start_daemon_service(nullptr));
    KV_CO_TRY_VOID(co_await wait_for_daemon_healthy(nullptr, options.health));
    emit_service_event(app, "service:ready", "Service ready");
    co_return shell::Result<void>{};
}

// Tries the development layout first, so it wins when both files exist. For "/usr/lib/tovira" the
// candidates are "/usr/binaries/kelvane-x86_64-unknown-linux-gnu" and "/usr/lib/tovira/kelvane". A
// file with mode 0755 is accepted and one with 0775 is refused; a refusal ends the search and does
// not move on to the next candidate.
shell::Result<fs::path> locate_service_binary(const fs::path& resource_dir) {
    const fs::path development =
        resource_dir / ".." / ".." / "binaries" / "kelvane-x86_64-unknown-linux-gnu";
    const fs::path installed = resource_dir / "kelvane";
    for (const fs::path& candidate : {development, installed}) {
        std::error_code ec;
        // Followed through links: what counts is the file the service will run.
        const fs::file_status status = fs::status(candidate, ec);
        // A candidate whose status cannot be read is passed over like a missing one, because the
        // error leaves its type unknown.
        if (!fs::exists(status)) continue;
        // The service runs this file at every login: one that another user may rewrite would run
        // their code as ours, whichever layout it comes from.
        if ((status.permissions() & (fs::perms::group_write | fs::perms::others_write)) !=
            fs::perms::none) {
            return std::unexpected("Refusing to install " + kelvane::base::display_path(candidate) +
                                   ": it is writable by other users");
        }
        return candidate;
    }
    return std::unexpected("Binary not found at:\n  " + kelvane::base::display_path(development) +
                           "\n  " + kelvane::base::display_path(installed));
}

// An unknown name gives nullopt, which the caller can tell apart from a command that ran and
// failed. The name is only compared here and not handed to the coroutines, so its text need not
// outlive this call, but `app` must outlive the setup command.
std::optional<awaitable<shell::CommandResult>> dispatch_command(shell::App& app,
                                                                std::string_view name,
                                                                kelvane::json::Value /*args*/) {
    if (name == "setup_daemon_service") return setup_command(app);
    if (name == "check_service_status") return check_status_command();
    if (name == "cleanup_daemon_service") return cleanup_command();
    if (name == "start_daemon_service_cmd") return start_command();
    if (name == "stop_daemon_service_cmd") return stop_command();
    return std::nullopt;
}

}  // namespace tovira
