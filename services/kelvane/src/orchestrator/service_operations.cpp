// The orchestrator's service operations: the reconciler's read side, the health probe and the
// log tail on request, and the restart of one service.
#include <chrono>

#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "orchestrator/core.hpp"

namespace kelvane::orchestrator {
namespace {

// Lets the stopped process's port and files settle before the new instance claims them.
constexpr auto kRestartPause = std::chrono::milliseconds(100);

}  // namespace

async::awaitable<std::optional<reconciler::ServiceInstance>> Orchestrator::get_service(
    std::string name) {
    co_return co_await reconciler_->get_service(std::move(name));
}

async::awaitable<std::vector<reconciler::ServiceInstance>> Orchestrator::list_services() {
    co_return co_await reconciler_->list_services();
}

async::awaitable<Result<void>> Orchestrator::restart_service(std::string name) {
    auto both = [](std::shared_ptr<Orchestrator> o,
                   std::string n) -> async::awaitable<Result<void>> {
        KV_CO_TRY_VOID(co_await o->stop_service(n));
        co_await async::sleep(kRestartPause);
        co_return co_await o->start_service(std::move(n));
    };
    // A lifecycle operation: an abandoned request must not leave the service stopped half way
    // through, so the pair runs on a task of its own.
    co_return co_await on_own_task(both(shared_from_this(), std::move(name)), "restart service");
}

async::awaitable<Result<reconciler::HealthInfo>> Orchestrator::check_service_health(
    std::string name) {
    co_return co_await reconciler_->check_health_service(std::move(name));
}

async::awaitable<Result<std::vector<reconciler::LogEntry>>> Orchestrator::list_service_logs(
    std::string name, std::optional<std::size_t> lines) {
    co_return co_await reconciler_->list_service_logs(std::move(name), lines);
}

}  // namespace kelvane::orchestrator
