#include "api/handlers/service_control.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/models.hpp"
#include "base/decode/document.hpp"
#include "base/json/writer.hpp"
#include "reconciler/types.hpp"

namespace kelvane::api::handlers::service_control {
namespace {

using reconciler::ServiceInstance;

constexpr std::uint64_t kDefaultLogLines = 100;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::ranges::any_of(parts,
                               [&](std::string_view p) { return text.find(p) != text.npos; });
}

http::Response not_found(const std::string& name) {
    return error_response(http::Status::not_found, fmt::format("Service '{}' not found", name));
}

// The instances as one JSON array; fails when a recorded path cannot be written as text (it is
// not UTF-8), so that no client sees a path other than the real one.
std::expected<void, std::string> write_instances(json::Writer& w,
                                                 const std::vector<ServiceInstance>& all) {
    for (const ServiceInstance& i : all) {
        if (auto ok = reconciler::check_paths(i.status); !ok) return ok;
    }
    w.begin_array();
    for (const ServiceInstance& i : all) reconciler::write_json(w, i);
    w.end_array();
    return {};
}

using Operation =
    async::awaitable<Result<void>> (::kelvane::orchestrator::Orchestrator::*)(std::string);

// The three actions: existence first (nothing is attempted for an unknown name), then the
// operation; its error's text picks the status.
async::awaitable<http::Response> execute_service_operation(Orchestrator orch, std::string name,
                                                           std::string_view participle,
                                                           std::string_view verb, Operation op) {
    if (!co_await orch->get_service(name)) co_return not_found(name);
    auto done = co_await ((*orch).*op)(name);
    if (done) co_return http::Response::empty(http::Status::no_content);
    const std::string e = done.error().message();
    if (contains_any(e, {"already", "state", "transition"})) {
        co_return error_response(http::Status::conflict,
                                 fmt::format("Service '{}' cannot be {}: {}", name, participle, e));
    }
    if (contains_any(e, {"No manifest", "not found", "not configured"})) {
        co_return error_response(http::Status::unprocessable_entity,
                                 fmt::format("Service '{}' cannot be {}: {}", name, participle, e));
    }
    co_return error_response(http::Status::unprocessable_entity,
                             fmt::format("Failed to {} service '{}': {}", verb, name, e));
}

}  // namespace

async::awaitable<http::Response> list_services(Orchestrator orch, PaginationQuery query) {
    std::vector<ServiceInstance> all = co_await orch->list_services();
    const std::uint64_t total = all.size();
    const std::uint64_t offset = std::min(query.offset.value_or(0), total);
    const std::uint64_t limit = std::min(query.limit.value_or(total), total - offset);
    std::vector<ServiceInstance> page(std::make_move_iterator(all.begin() + offset),
                                      std::make_move_iterator(all.begin() + offset + limit));
    json::Writer w(json::Style::Compact);
    w.begin_object();
    w.key("data");
    if (auto ok = write_instances(w, page); !ok) {
        co_return error_response(http::Status::internal_server_error,
                                 "Failed to list services: " + ok.error());
    }
    w.key("total");
    w.uint_value(total);
    w.end_object();
    co_return json_response(http::Status::ok, std::move(w).take());
}

async::awaitable<http::Response> get_service(Orchestrator orch, std::string name) {
    std::optional<ServiceInstance> found = co_await orch->get_service(name);
    if (!found) co_return not_found(name);
    auto json = reconciler::to_json(*found, json::Style::Compact);
    if (!json) {
        co_return error_response(
            http::Status::internal_server_error,
            fmt::format("Failed to read service '{}': {}", name, json.error()));
    }
    co_return json_response(http::Status::ok, std::move(*json));
}

async::awaitable<http::Response> start_service(Orchestrator orch, std::string name) {
    co_return co_await execute_service_operation(
        std::move(orch), std::move(name), "started", "start",
        &::kelvane::orchestrator::Orchestrator::start_service);
}

async::awaitable<http::Response> stop_service(Orchestrator orch, std::string name) {
    co_return co_await execute_service_operation(
        std::move(orch), std::move(name), "stopped", "stop",
        &::kelvane::orchestrator::Orchestrator::stop_service);
}

async::awaitable<http::Response> restart_service(Orchestrator orch, std::string name) {
    co_return co_await execute_service_operation(
        std::move(orch), std::move(name), "restarted", "restart",
        &::kelvane::orchestrator::Orchestrator::restart_service);
}

async::awaitable<http::Response> check_service_health(Orchestrator orch, std::string name) {
    if (!co_await orch->get_service(name)) co_return not_found(name);
    auto health = co_await orch->check_service_health(name);
    if (health) {
        co_return json_response(http::Status::ok,
                                reconciler::to_json(*health, json::Style::Compact));
    }
    const std::string e = health.error().message();
    if (e.find("not running") != std::string::npos) {
        co_return error_response(http::Status::unprocessable_entity,
                                 fmt::format("Service '{}' is not running", name));
    }
    co_return error_response(http::Status::unprocessable_entity,
                             fmt::format("Health check failed for service '{}': {}", name, e));
}

async::awaitable<http::Response> list_service_logs(Orchestrator orch, std::string name,
                                                   LogsQuery query) {
    const std::uint64_t lines = query.lines.value_or(kDefaultLogLines);
    auto entries = co_await orch->list_service_logs(name, static_cast<std::size_t>(lines));
    if (entries) {
        const std::uint64_t total = entries->size();
        co_return json_response(
            http::Status::ok,
            decode::to_json(PaginatedResponse<reconciler::LogEntry>{std::move(*entries), total}));
    }
    const std::string e = entries.error().message();
    const bool unknown = e.find("not found") != e.npos || e.find("No manifest") != e.npos;
    co_return error_response(
        unknown ? http::Status::not_found : http::Status::internal_server_error,
        fmt::format("Failed to get logs for service '{}': {}", name, e));
}

}  // namespace kelvane::api::handlers::service_control
