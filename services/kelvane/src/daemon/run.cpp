#include "daemon/run.hpp"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "api/routes.hpp"
#include "api/server.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "base/log.hpp"
#include "daemon/data_lock.hpp"
#include "orchestrator/config.hpp"
#include "orchestrator/core.hpp"
#include "orchestrator/pipeline.hpp"

namespace kelvane::daemon {

namespace {

constexpr std::string_view kTarget = "kelvane::daemon::run";
constexpr int kStartFailed = 1;

using orchestrator::Orchestrator;

template <typename... Args>
void fail_line(fmt::format_string<Args...> f, Args&&... args) {
    std::string line = "kelvane: " + fmt::format(f, std::forward<Args>(args)...) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// An I/O error reads best as the system's own text, without the kind's prefix.
std::string error_text(const KelvaneError& error) {
    if (error.kind() == KelvaneError::Kind::Io) return error.io_code().message();
    return error.message();
}

std::string_view signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "a signal";
    }
}

// The listener is bound before the orchestrator exists, but the router needs the orchestrator:
// the app bound first forwards to a router put in place before serving begins (nothing is
// accepted before), and never changed while it serves.
using RouterSlot = std::shared_ptr<http::Handler>;

async::awaitable<http::Response> forward(RouterSlot slot, http::Request request) {
    co_return co_await (*slot)(std::move(request));
}

std::optional<api::ApiServer::Bound> bind_api(const async::Executor& executor, std::uint16_t port,
                                              const RouterSlot& slot) {
    api::ApiServer server;
    server.config.bind_address.port(port);
    server.router = [slot](http::Request request) { return forward(slot, std::move(request)); };
    const auto address = server.config.bind_address;
    auto bound = api::ApiServer::bind(executor, std::move(server));
    if (!bound) {
        const bool in_use = bound.error().kind() == KelvaneError::Kind::Io &&
                            bound.error().io_code() == std::errc::address_in_use;
        fail_line("cannot listen on {}:{}: {}{}", address.address().to_string(), address.port(),
                  error_text(bound.error()), in_use ? " (is another Kelvane running?)" : "");
        return std::nullopt;
    }
    return std::move(*bound);
}

std::optional<DataDirLock> lock_data_dir(const std::filesystem::path& data_dir) {
    auto lock = DataDirLock::acquire(data_dir);
    if (lock) return std::move(*lock);
    const auto lock_path = DataDirLock::lock_path_for(data_dir);
    if (DataDirLock::is_held_elsewhere(lock.error())) {
        fail_line("the data directory {} is in use by another Kelvane (lock file {} is held)",
                  data_dir.string(), lock_path.string());
    } else {
        fail_line("cannot lock the data directory {} (lock file {}): {}", data_dir.string(),
                  lock_path.string(), error_text(lock.error()));
    }
    return std::nullopt;
}

async::awaitable<void> serve_api(api::ApiServer::Bound bound, http::ShutdownReceiver shutdown) {
    auto served = co_await api::ApiServer::Bound::serve(std::move(bound), std::move(shutdown));
    // The orchestrator runs on without the API, as in the desktop's embedded mode.
    if (!served) KV_LOG_ERROR(kTarget, "API server error: {}", served.error().message());
}

// The serving task and its stop signal.
struct RunningApi {
    async::OneShotSender<std::monostate> stop;
    async::JoinHandle<void> task;
};

RunningApi start_api(const async::Executor& executor, api::ApiServer::Bound bound) {
    auto [stop, stopped] = async::make_oneshot<std::monostate>();
    auto task =
        async::spawn(executor, serve_api(std::move(bound), std::move(stopped)), "api server");
    return RunningApi{std::move(stop), std::move(task)};
}

async::awaitable<void> stop_api(RunningApi& api) {
    // False when the server already ended on its own (its error was logged): only the join is left.
    api.stop.send({});
    try {
        co_await api.task.join();
    } catch (const std::exception& e) {
        KV_LOG_ERROR(kTarget, "API server error: {}", e.what());
    }
}

async::awaitable<bool> load_manifest(const std::shared_ptr<Orchestrator>& orch,
                                     const std::string& value) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) {
        fail_line("cannot load the manifest {}: {}", value, ec.message());
        co_return false;
    }
    const auto source = manifest_source(value, cwd);
    const auto* url = std::get_if<ManifestUrl>(&source);
    const std::string shown = url ? url->url : std::get<ManifestFile>(source).path.string();
    std::optional<KelvaneError> failure;
    if (url) {
        auto loaded = co_await orch->set_manifest_from_url(shown);
        if (!loaded) failure = std::move(loaded).error();
    } else {
        auto loaded = co_await orch->set_manifest_from_file(shown);
        if (!loaded) failure = std::move(loaded).error();
    }
    if (failure) {
        fail_line("cannot load the manifest {}: {}", shown, failure->message());
        co_return false;
    }
    KV_LOG_INFO(kTarget, "Loaded manifest from {}", shown);
    co_return true;
}

async::awaitable<void> stop_orchestrator(const std::shared_ptr<Orchestrator>& orch) {
    KV_LOG_INFO(kTarget, "Stopping the orchestrator");
    auto stopped = co_await orch->stop();
    if (!stopped)
        KV_LOG_ERROR(kTarget, "Error stopping orchestrator: {}", stopped.error().message());
}

async::awaitable<int> run_until_signal(async::Executor executor, RunOptions options,
                                       boost::asio::signal_set& signals) {
    auto slot = std::make_shared<http::Handler>();
    std::optional<api::ApiServer::Bound> bound;
    if (options.api_enabled) {
        bound = bind_api(executor, options.api_port, slot);
        if (!bound) co_return kStartFailed;
    }

    const auto config = orchestrator::OrchestratorConfig::defaults();
    auto lock = lock_data_dir(config.data_dir);
    if (!lock) co_return kStartFailed;

    auto built = co_await Orchestrator::with_config(executor, config);
    if (!built) {
        fail_line("cannot create the orchestrator: {}", built.error().message());
        co_return kStartFailed;
    }
    std::shared_ptr<Orchestrator> orch = std::move(*built);

    std::optional<RunningApi> api;
    if (bound) {
        *slot = api::create_router(std::make_shared<const api::ApiState>(api::ApiState{orch}));
        api = start_api(executor, std::move(*bound));
        bound.reset();
    }

    // The manifest is in place before the loop starts, so that its first cycle, due at once,
    // starts the services instead of finding nothing to do and leaving them to the next tick.
    int status = 0;
    if (options.manifest && !co_await load_manifest(orch, *options.manifest)) {
        status = kStartFailed;
    } else if (auto started = co_await orch->start(); !started) {
        fail_line("cannot start the orchestrator: {}", started.error().message());
        status = kStartFailed;
    } else {
        KV_LOG_INFO(kTarget, "Kelvane {} started (data directory {})",
                    orchestrator::kOrchestratorVersion, config.data_dir.string());
        auto [ec, sig] =
            co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            KV_LOG_ERROR(kTarget, "Waiting for signals failed ({}), shutting down", ec.message());
        } else {
            KV_LOG_INFO(kTarget, "Received {}, shutting down", signal_name(sig));
        }
    }

    co_await stop_orchestrator(orch);
    if (api) co_await stop_api(*api);
    co_await orch->shutdown();
    *slot = nullptr;
    std::weak_ptr<Orchestrator> dropped = orch;
    orch.reset();
    // Something of the run still holding it would keep the database open until the process ends.
    if (!dropped.expired()) KV_LOG_WARN(kTarget, "The orchestrator outlived its shutdown");
    KV_LOG_INFO(kTarget, "Kelvane stopped");
    co_return status;
}

}  // namespace

int run(async::Runtime& runtime, const RunOptions& options) {
    // Caught from before anything starts to the very end: a signal during start-up waits for it
    // to complete, and one during the shutdown changes nothing.
    std::optional<boost::asio::signal_set> signals;
    try {
        signals.emplace(runtime.context(), SIGINT, SIGTERM);
    } catch (const std::exception& e) {
        fail_line("cannot catch SIGINT and SIGTERM: {}", e.what());
        return kStartFailed;
    }
    int status = runtime.block_on(run_until_signal(runtime.executor(), options, *signals));
    // Only this thread is left once the runtime is down: blocking the two signals here keeps a
    // late one from ending the process by default when the set stops catching them.
    runtime.shutdown();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals.reset();
    return status;
}

}  // namespace kelvane::daemon
