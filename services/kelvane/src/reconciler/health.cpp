#include "reconciler/health.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include "base/async/blocking.hpp"
#include "base/async/time.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "http/probe_client.hpp"
#include "reconciler/health_log_tail.hpp"
#include "reconciler/health_probe_url.hpp"
#include "utils/process.hpp"

// Events of the probes (besides those of check and should_check listed in the header):
//   WARN  "No HTTP endpoint configured for health check"        {service}
//   DEBUG "Performing HTTP health check"                        {service, url}
//   INFO  "HTTP health check passed"                            {service, status_code}
//   WARN  "HTTP health check failed: unexpected status code"    {service, status_code, expected}
//   ERROR "HTTP health check timed out"                         {service, url, timeout_ms}
//   ERROR "HTTP health check failed"                            {service, url, error}
//   WARN  "No TCP port configured for health check"             {service}
//   DEBUG "Performing TCP health check"                         {service, addr}
//   INFO  "TCP health check passed"                             {service, port}
//   WARN  "TCP health check failed: connection refused"         {service, port, error}
//   ERROR "TCP health check failed: spawn error"                {service, port, error}
//   ERROR "TCP health check timed out"                          {service, port, timeout_ms}
//   WARN  "Empty command provided for exec health check"
//   DEBUG "Performing exec health check"                        {program, args}
//   INFO  "Exec health check passed"                            {command, exit_code}
//   WARN  "Exec health check failed: unexpected exit code"      {command, expected, actual}
//   ERROR "Exec health check failed: command error"             {command, error}
//   ERROR "Exec health check timed out"                         {command, timeout_ms}
//   DEBUG "Performing log pattern health check"                 {service, pattern, indicates_health}
//   ERROR "Invalid regex pattern for log health check"          {service, pattern, error}
//   DEBUG "No stdout log path configured for pattern health check"   {service}
//   DEBUG "Log file not found for pattern health check"         {service, log_path}
//   INFO  "Log pattern health check passed"                     {service, pattern, pattern_found}
//   WARN  "Log pattern health check failed"    {service, pattern, pattern_found, indicates_health}
// `args`, `command` and `expected` are in debug form (["a", "b"], Some([200])).

namespace kelvane::reconciler {
namespace {

namespace log = base::log;
using log::Field;
using log::Level;
using manifest::HealthCheckConfig;
using manifest::HealthCheckMethod;

constexpr std::string_view kTarget = "kelvane::reconciler::health";

void emit(Level level, std::string_view message, std::vector<Field> fields = {}) {
    log::emit(level, kTarget, std::string(message), std::move(fields));
}

Field field(std::string name, std::string value) { return {std::move(name), std::move(value)}; }
Field field(std::string name, std::uint64_t value) {
    return {std::move(name), std::to_string(value)};
}
Field flag(std::string name, bool value) { return {std::move(name), value ? "true" : "false"}; }
Field service_field(const ServiceInstance& instance) {
    return field("service", instance.service.name);
}

base::Duration clamp_timeout(base::Duration d) {
    return std::min(d, HealthChecker::kMaxProbeTimeout);
}

std::uint64_t whole_millis(base::Duration d) { return d.seconds * 1000 + d.nanos / 1'000'000; }

// ["a", "b"]
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quoted(items[i]);
    }
    return out + "]";
}

// Some([200, 204])
std::string debug_status_list(const std::vector<std::uint16_t>& codes) {
    return base::debug_optional(std::optional(codes), [](const std::vector<std::uint16_t>& c) {
        return fmt::format("[{}]", fmt::join(c, ", "));
    });
}

// The system's text of a process failure: the errno's text for I/O failures, our refusal's
// sentence otherwise.
std::string process_error_text(const KelvaneError& e) {
    if (e.kind() == KelvaneError::Kind::Io) return e.io_code().message();
    return e.text().empty() ? e.message() : e.text();
}

// A child's wait that was cancelled reports operation_aborted as its error: the probe itself is
// being abandoned, which must unwind as a cancellation (the handle's destructor then kills the
// group) instead of turning into a "Command failed" record.
void rethrow_if_abandoned(const Result<utils::ExitStatus>& waited) {
    if (!waited && waited.error().kind() == KelvaneError::Kind::Io &&
        waited.error().io_code() == std::errc::operation_canceled) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

std::string_view method_name(const HealthCheckMethod& method) {
    struct Name {
        std::string_view operator()(const HealthCheckMethod::Http&) const { return "http"; }
        std::string_view operator()(const HealthCheckMethod::Tcp&) const { return "tcp"; }
        std::string_view operator()(const HealthCheckMethod::Exec&) const { return "exec"; }
        std::string_view operator()(const HealthCheckMethod::LogPattern&) const {
            return "log_pattern";
        }
    };
    return std::visit(Name{}, method.value);
}

std::uint32_t next_failure_count(const HealthStatus& status, std::uint32_t current) {
    if (!status.is_unhealthy()) return 0;
    return current == std::numeric_limits<std::uint32_t>::max() ? current : current + 1;
}

// ---------------------------------------------------------------------------------------------
// TCP: one connect to 127.0.0.1 on the caller's executor; the caller bounds it in time.

struct ConnectOutcome {
    boost::system::error_code error;  // empty: connected
    std::string internal;             // the attempt itself failed (an exception inside it)
};

async::awaitable<ConnectOutcome> connect_loopback(std::uint16_t port) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    // Asio opens sockets without close-on-exec, so the descriptor is made here and handed over.
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) co_return ConnectOutcome{{errno, boost::system::system_category()}, {}};
    asio::ip::tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(asio::ip::tcp::v4(), fd.get(), ec);
    if (ec) co_return ConnectOutcome{ec, {}};
    fd.release();
    const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), port);
    auto [error] = co_await socket.async_connect(loopback, asio::as_tuple(asio::use_awaitable));
    // A cancelled connect is the probe being abandoned (or its bound running out): it must
    // unwind, never become a "connection failed" record.
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    co_return ConnectOutcome{error, {}};
}

// connect_loopback with any failure of its own (but a cancellation) turned into `internal`.
async::awaitable<ConnectOutcome> attempt_connect(std::uint16_t port) {
    try {
        co_return co_await connect_loopback(port);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        co_return ConnectOutcome{{}, e.what()};
    } catch (const std::exception& e) {
        co_return ConnectOutcome{{}, e.what()};
    }
}

// ---------------------------------------------------------------------------------------------
// Log pattern: read, then search, on the blocking pool.

// nullopt: nothing exists at the path; otherwise whether a kept line matches.
Result<std::optional<bool>> search_log(const std::filesystem::path& path, const RE2& pattern) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec) return std::optional<bool>();
    KV_TRY(std::vector<std::string> lines, read_last_lines(path, HealthChecker::kLogPatternLines));
    const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return RE2::PartialMatch(line, pattern);
    });
    return std::optional<bool>(found);
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// The frame

async::awaitable<Result<HealthInfo>> HealthChecker::check(ServiceInstance instance,
                                                          HealthCheckConfig config) const {
    const base::Duration timeout =
        clamp_timeout(config.timeout_duration().value_or(kDefaultTimeout));
    const auto started = std::chrono::steady_clock::now();

    Result<HealthStatus> outcome = HealthStatus::unknown();
    const HealthCheckMethod& method = config.method;
    if (const auto* http = std::get_if<HealthCheckMethod::Http>(&method.value)) {
        std::optional<std::string> url;
        if (instance.status.port) url = method.http_url(*instance.status.port);
        std::vector<std::uint16_t> expected =
            http->expected_status.value_or(std::vector<std::uint16_t>{200});
        outcome = co_await check_http(instance, url, expected, timeout);
    } else if (const auto* tcp = std::get_if<HealthCheckMethod::Tcp>(&method.value)) {
        std::optional<std::uint16_t> port = tcp->port ? tcp->port : instance.status.port;
        outcome = co_await check_tcp(instance, port, timeout);
    } else if (const auto* exec = std::get_if<HealthCheckMethod::Exec>(&method.value)) {
        outcome = co_await check_exec(exec->command, exec->expected_exit_code.value_or(0), timeout);
    } else {
        const auto& lp = std::get<HealthCheckMethod::LogPattern>(method.value);
        outcome = co_await check_log_pattern(instance, lp.pattern, lp.indicates_health);
    }

    const auto elapsed = std::chrono::steady_clock::now() - started;
    emit(Level::Debug, "Health check completed",
         {service_field(instance), field("method", std::string(method_name(method))),
          field("elapsed_ms",
                static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()))});
    if (!outcome) co_return Unexpected(std::move(outcome).error());

    HealthInfo next;
    next.last_check = base::now_utc();
    next.next_check = calculate_next_check(config);
    next.consecutive_failures =
        next_failure_count(*outcome, instance.status.health.consecutive_failures);
    next.status = std::move(*outcome);
    co_return next;
}

bool HealthChecker::should_check(const HealthInfo& health, const HealthCheckConfig&) const {
    if (!health.next_check) {
        emit(Level::Debug, "No next_check time set, health check should be performed");
        return true;
    }
    const UtcTime now = base::now_utc();
    const UtcTime next = *health.next_check;
    if (now >= next) {
        emit(Level::Debug, "Health check is due",
             {field("next_check", base::format_display(next)),
              field("now", base::format_display(now))});
        return true;
    }
    const auto seconds_until = std::chrono::duration_cast<std::chrono::seconds>(next - now).count();
    emit(Level::Debug, "Health check not yet due",
         {field("next_check", base::format_display(next)), field("now", base::format_display(now)),
          field("seconds_until", std::to_string(seconds_until))});
    return false;
}

UtcTime HealthChecker::calculate_next_check(const HealthCheckConfig& config) const {
    const base::Duration interval =
        base::parse_duration(config.interval).value_or(kDefaultInterval);
    const UtcTime now = base::now_utc();
    // An interval past the end of the representable range gives the latest representable time.
    const auto room = UtcTime::max() - now;
    const auto span = interval.to_chrono();
    return span >= room ? UtcTime::max() : now + span;
}

// -------------------------------------------------------------------------------------------------
// Network probes

async::awaitable<Result<HealthStatus>> HealthChecker::check_http(
    ServiceInstance instance, std::optional<std::string> url,
    std::vector<std::uint16_t> expected_status, base::Duration timeout) {
    timeout = clamp_timeout(timeout);
    if (!url) {
        emit(Level::Warn, "No HTTP endpoint configured for health check",
             {service_field(instance)});
        co_return HealthStatus::unhealthy("No HTTP endpoint configured");
    }
    emit(Level::Debug, "Performing HTTP health check",
         {service_field(instance), field("url", *url)});

    auto request_failed = [&](std::string error) {
        emit(Level::Error, "HTTP health check failed",
             {service_field(instance), field("url", *url), field("error", error)});
        return HealthStatus::unhealthy("Request failed: " + error);
    };
    auto timed_out = [&] {
        emit(Level::Error, "HTTP health check timed out",
             {service_field(instance), field("url", *url),
              field("timeout_ms", whole_millis(timeout))});
        return HealthStatus::unhealthy("Request timed out");
    };

    if (auto local = check_local_probe_url(*url, instance.status.port); !local) {
        co_return request_failed(local.error());
    }
    if (timeout.is_zero()) co_return timed_out();

    // On the runtime itself (no blocking thread), head only: the body is never read.
    auto answered = co_await http::probe_status(*url, timeout.to_chrono());
    if (!answered) {
        if (answered.error().is_timeout()) co_return timed_out();
        co_return request_failed(answered.error().description);
    }

    const int code = *answered;
    const bool listed = std::any_of(expected_status.begin(), expected_status.end(),
                                    [code](std::uint16_t c) { return c == code; });
    if (listed) {
        emit(Level::Info, "HTTP health check passed",
             {service_field(instance), field("status_code", std::to_string(code))});
        co_return HealthStatus::healthy();
    }
    emit(Level::Warn, "HTTP health check failed: unexpected status code",
         {service_field(instance), field("status_code", std::to_string(code)),
          field("expected", debug_status_list(expected_status))});
    co_return HealthStatus::unhealthy(fmt::format("Unexpected HTTP status: {}", code));
}

async::awaitable<HealthStatus> HealthChecker::check_tcp(ServiceInstance instance,
                                                        std::optional<std::uint16_t> port,
                                                        base::Duration timeout) {
    timeout = clamp_timeout(timeout);
    if (!port) {
        emit(Level::Warn, "No TCP port configured for health check", {service_field(instance)});
        co_return HealthStatus::unhealthy("No TCP port configured");
    }
    const std::uint16_t p = *port;
    emit(Level::Debug, "Performing TCP health check",
         {service_field(instance), field("addr", fmt::format("127.0.0.1:{}", p))});

    // When the bound runs out, the connect is cancelled and its socket closed before
    // with_timeout returns: nothing is left behind.
    auto bounded = co_await async::with_timeout(attempt_connect(p), timeout.to_chrono());

    const std::string port_text = std::to_string(p);
    if (!bounded) {
        emit(Level::Error, "TCP health check timed out",
             {service_field(instance), field("port", port_text),
              field("timeout_ms", whole_millis(timeout))});
        co_return HealthStatus::unhealthy(fmt::format("TCP connection timed out on port {}", p));
    }
    if (!bounded->internal.empty()) {
        emit(
            Level::Error, "TCP health check failed: spawn error",
            {service_field(instance), field("port", port_text), field("error", bounded->internal)});
        co_return HealthStatus::unhealthy("Internal error: " + bounded->internal);
    }
    if (bounded->error) {
        const std::string error = bounded->error.message();
        emit(Level::Warn, "TCP health check failed: connection refused",
             {service_field(instance), field("port", port_text), field("error", error)});
        co_return HealthStatus::unhealthy(
            fmt::format("TCP connection failed on port {}: {}", p, error));
    }
    emit(Level::Info, "TCP health check passed",
         {service_field(instance), field("port", port_text)});
    co_return HealthStatus::healthy();
}

// -------------------------------------------------------------------------------------------------
// Local probes

async::awaitable<HealthStatus> HealthChecker::check_exec(std::vector<std::string> command,
                                                         std::int32_t expected_exit_code,
                                                         base::Duration timeout) {
    timeout = clamp_timeout(timeout);
    if (command.empty()) {
        emit(Level::Warn, "Empty command provided for exec health check");
        co_return HealthStatus::unhealthy("No command configured");
    }
    const std::vector<std::string> args(command.begin() + 1, command.end());
    emit(Level::Debug, "Performing exec health check",
         {field("program", command.front()), field("args", debug_list(args))});

    auto command_error = [&](const KelvaneError& e) {
        const std::string error = process_error_text(e);
        emit(Level::Error, "Exec health check failed: command error",
             {field("command", debug_list(command)), field("error", error)});
        return HealthStatus::unhealthy("Command failed: " + error);
    };

    // Dropping the handle (an abandoned probe) kills the group and reaps the child.
    utils::SpawnOptions options(utils::OnAbandon::KillGroup);
    options.program = command.front();
    options.search_path = true;
    options.args = args;
    options.stdout_fd = utils::ChildFd::null();
    options.stderr_fd = utils::ChildFd::null();
    auto child = utils::spawn(options);
    if (!child) co_return command_error(child.error());

    auto executor = co_await boost::asio::this_coro::executor;
    auto ended = co_await async::with_timeout(child->wait(executor), timeout.to_chrono());
    if (ended) rethrow_if_abandoned(*ended);
    if (!ended) {
        ignore_error(child->kill_group(SIGKILL), "the group may be gone already");
        auto reaped = co_await child->wait(executor);
        rethrow_if_abandoned(reaped);
        ignore_error(reaped, "reaping only; the outcome is the time-out");
        emit(Level::Error, "Exec health check timed out",
             {field("command", debug_list(command)), field("timeout_ms", whole_millis(timeout))});
        co_return HealthStatus::unhealthy("Command timed out");
    }
    if (!*ended) co_return command_error(ended->error());

    const int actual = (*ended)->code_or_minus_one();
    if (actual == expected_exit_code) {
        emit(Level::Info, "Exec health check passed",
             {field("command", debug_list(command)), field("exit_code", std::to_string(actual))});
        co_return HealthStatus::healthy();
    }
    emit(Level::Warn, "Exec health check failed: unexpected exit code",
         {field("command", debug_list(command)),
          field("expected", std::to_string(expected_exit_code)),
          field("actual", std::to_string(actual))});
    co_return HealthStatus::unhealthy(
        fmt::format("Command exited with code {} (expected {})", actual, expected_exit_code));
}

async::awaitable<Result<HealthStatus>> HealthChecker::check_log_pattern(ServiceInstance instance,
                                                                        std::string pattern,
                                                                        bool indicates_health) {
    emit(Level::Debug, "Performing log pattern health check",
         {service_field(instance), field("pattern", pattern),
          flag("indicates_health", indicates_health)});

    RE2::Options options;
    options.set_log_errors(false);
    auto regex = std::make_shared<const RE2>(pattern, options);
    if (!regex->ok()) {
        emit(Level::Error, "Invalid regex pattern for log health check",
             {service_field(instance), field("pattern", pattern), field("error", regex->error())});
        co_return HealthStatus::unhealthy("Invalid pattern: " + regex->error());
    }
    if (!instance.status.stdout_path) {
        emit(Level::Debug, "No stdout log path configured for pattern health check",
             {service_field(instance)});
        co_return HealthStatus::unhealthy("No log file configured");
    }

    const std::filesystem::path path = *instance.status.stdout_path;
    auto job = [path, regex] { return search_log(path, *regex); };
    KV_CO_TRY(std::optional<bool> searched, co_await async::blocking(job));
    if (!searched) {
        emit(Level::Debug, "Log file not found for pattern health check",
             {service_field(instance), field("log_path", path.string())});
        co_return HealthStatus::unhealthy("Log file not found");
    }

    const bool found = *searched;
    if (found == indicates_health) {
        emit(Level::Info, "Log pattern health check passed",
             {service_field(instance), field("pattern", pattern), flag("pattern_found", found)});
        co_return HealthStatus::healthy();
    }
    emit(Level::Warn, "Log pattern health check failed",
         {service_field(instance), field("pattern", pattern), flag("pattern_found", found),
          flag("indicates_health", indicates_health)});
    co_return HealthStatus::unhealthy(
        indicates_health ? fmt::format("Pattern '{}' not found in logs", pattern)
                         : fmt::format("Pattern '{}' found in logs (indicates failure)", pattern));
}

}  // namespace kelvane::reconciler
