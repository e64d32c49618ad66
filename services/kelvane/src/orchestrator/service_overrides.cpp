#include <memory>
#include <utility>

#include "base/async/blocking.hpp"
#include "orchestrator/core.hpp"

namespace kelvane::orchestrator {
namespace {

// The overrides reach the running services only through a processed manifest: while the loop
// runs, the newest stored one goes through set_manifest again (its pipeline reads the overrides
// just written). Otherwise the next processing of a manifest applies them.
async::awaitable<Result<void>> reapply_latest(std::shared_ptr<Orchestrator> orch) {
    KV_CO_TRY(std::optional<manifest::Manifest> latest, co_await orch->get_manifest());
    if (!latest) co_return Result<void>{};
    if (!co_await orch->reconciler()->is_running()) co_return Result<void>{};
    KV_CO_TRY_VOID(co_await orch->set_manifest(std::move(*latest)));
    co_return Result<void>{};
}

}  // namespace

async::awaitable<Result<void>> Orchestrator::set_service_overrides(
    manifest::ServiceOverrides overrides) {
    Store store = store_;
    auto write = [store, doc = std::move(overrides)] { return store.set_service_overrides(doc); };
    KV_CO_TRY_VOID(co_await async::blocking(write));
    co_return co_await reapply_latest(shared_from_this());
}

async::awaitable<Result<void>> Orchestrator::clear_service_overrides() {
    Store store = store_;
    auto clear = [store] { return store.clear_service_overrides(); };
    KV_CO_TRY_VOID(co_await async::blocking(clear));
    co_return co_await reapply_latest(shared_from_this());
}

}  // namespace kelvane::orchestrator
