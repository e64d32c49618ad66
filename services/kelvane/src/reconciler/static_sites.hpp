// The static sites this run serves: one StaticServer (its task handle and shutdown sender) per
// service name, behind an async read-write lock.
//
//   auto sites = std::make_shared<StaticSites>();
//   co_await sites->put(name, std::move(server));   // replaces (and so ends) an earlier site
//   co_await sites->stop(name, 5s);                 // shutdown sent, task joined within 5 s
//   co_await sites->stop_all(5s);                   // at program exit
//
// `put` and `take` change the map under the write lock and for that one change only; nothing is
// awaited while the lock is held. A site replaced by `put` is dropped: its sender goes unsent,
// which ends that server as a sent signal would, and its task runs on until it has drained.
//
// `stop` logs what it saw (target "kelvane::reconciler::controller"): WARN "No static server
// handle found for service '{name}' (may have already been stopped)" when none is recorded; WARN
// "Failed to send shutdown signal to static server '{name}' (server may have already exited)";
// then DEBUG "Static server '{name}' shut down cleanly", WARN "Static server '{name}' task
// panicked: {what}" when its task ended with an exception, or WARN "Static server '{name}'
// shutdown timed out after {limit}". A stop never fails: a site that does not end in time is
// left to end by itself.
//
// Thread-safety: share through the shared_ptr; every member may be called from any task.
// Cancellation: an abandoned stop leaves the site taken out of the map and its shutdown sent.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/async/rwlock.hpp"
#include "reconciler/static_server.hpp"

namespace kelvane::reconciler {

class StaticSites {
public:
    // Records `server` under `name`; the site recorded before under the name is ended.
    async::awaitable<void> put(std::string name, StaticServer server);
    // Takes the site recorded under `name` out of the map, if any.
    async::awaitable<std::optional<StaticServer>> take(std::string name);
    // Takes the site out, sends its shutdown and joins its task within `limit`; logs as above.
    async::awaitable<void> stop(std::string name, std::chrono::milliseconds limit);
    // Every site: shutdowns sent first, then each task joined within `limit`. Logs nothing.
    async::awaitable<void> stop_all(std::chrono::milliseconds limit);

private:
    async::RwLock lock_;
    std::map<std::string, StaticServer> sites_;  // guarded by lock_
};

}  // namespace kelvane::reconciler
