#include "api/handlers/orchestrator.hpp"

#include <string>
#include <utility>

#include "api/models.hpp"

namespace kelvane::api::handlers::orchestrator {

namespace {

using Orch = ::kelvane::orchestrator::Orchestrator;
using Operation = async::awaitable<Result<void>> (Orch::*)();

// A life-cycle operation: 204, or 500 with `prefix` before the error's text.
async::awaitable<http::Response> run_lifecycle(Orchestrator orch, Operation op,
                                               std::string prefix) {
    auto r = co_await ((*orch).*op)();
    if (r) co_return http::Response::empty(http::Status::no_content);
    co_return error_response(http::Status::internal_server_error, prefix + r.error().message());
}

// A reset: 204; its refusal while the orchestrator runs is a conflict (409), any other failure
// 500. The refusal is recognised by its sentence, whatever kind of error carries it.
async::awaitable<http::Response> run_reset(Orchestrator orch, Operation op, std::string what) {
    auto r = co_await ((*orch).*op)();
    if (r) co_return http::Response::empty(http::Status::no_content);
    const std::string text = r.error().message();
    const std::string refusal = "Cannot reset " + what + " while orchestrator is running";
    const http::Status status = text.find(refusal) != std::string::npos
                                    ? http::Status::conflict
                                    : http::Status::internal_server_error;
    co_return error_response(status, "Failed to reset " + what + ": " + text);
}

}  // namespace

async::awaitable<http::Response> get_orchestrator_status(Orchestrator orch) {
    auto status = co_await orch->get_status();
    co_return json_response(http::Status::ok, ::kelvane::orchestrator::to_json(status));
}

async::awaitable<http::Response> start_orchestrator(Orchestrator orch) {
    co_return co_await run_lifecycle(std::move(orch), &Orch::start,
                                     "Failed to start orchestrator: ");
}

async::awaitable<http::Response> stop_orchestrator(Orchestrator orch) {
    co_return co_await run_lifecycle(std::move(orch), &Orch::stop, "Failed to stop orchestrator: ");
}

async::awaitable<http::Response> restart_orchestrator(Orchestrator orch) {
    co_return co_await run_lifecycle(std::move(orch), &Orch::restart,
                                     "Failed to restart orchestrator: ");
}

async::awaitable<http::Response> reset_database(Orchestrator orch) {
    co_return co_await run_reset(std::move(orch), &Orch::reset_database, "database");
}

async::awaitable<http::Response> reset_cache(Orchestrator orch) {
    co_return co_await run_reset(std::move(orch), &Orch::reset_cache, "cache");
}

async::awaitable<http::Response> reset_data(Orchestrator orch) {
    co_return co_await run_reset(std::move(orch), &Orch::reset_data, "data");
}

}  // namespace kelvane::api::handlers::orchestrator
