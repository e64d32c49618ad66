// Port ownership: whether a TCP port can be taken, which process holds a port, and the wait for
// a port to be released after a stop.
//
//   if (!port_is_free(8080)) { ... }                          // bind 0.0.0.0:8080, listen, close
//   KV_TRY(std::optional<pid_t> owner, port_owner(8080));    // one read of the socket table
//   KV_CO_TRY_VOID(co_await wait_for_port_release(8080, 5s, 100ms));
//
// `port_is_free` opens a TCP socket with SO_REUSEADDR, binds 0.0.0.0:port and listens (backlog
// 1024); any failure, whatever its cause (in use, a privileged port, no socket), counts as taken.
//
// `port_owner` reads the socket table (utils/proc_tables: IPv4 TCP, IPv4 UDP, IPv6 TCP, IPv6 UDP,
// every TCP state, any local address) and gives the first pid of the first owned socket on the
// port; sockets without an owner (TIME_WAIT, another user's) are passed over. A table that cannot
// be read is KelvaneError::Process "Failed to get sockets: {reader's text}". Whoever holds the port
// is reported, this program and pid 1 included: what to do with the owner is the caller's choice.
//
// `wait_for_port_release` looks at once, then after every `poll` pause, until a look finds no
// owner (DEBUG "Port {port} successfully released", success). The time bound is the async
// layer's (`with_timeout`); when it has run out, one last look decides: free is still success,
// an owner gives KelvaneError::Timeout "Port {port} not released after {timeout} (still owned by
// PID {pid})", a failed look "Port {port} release verification timed out after {timeout}".
// Every failed look logs WARN "Error checking port {port} ownership: {error's display text}".
// A zero time-out makes exactly one look. Log target "kelvane::reconciler::controller".
//
// Stateless: every function is safe from any thread. The table reads are synchronous (short
// kernel reads on the calling worker). The wait suspends only in its pauses and may be abandoned
// there; nothing is left to clean up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/async/awaitable.hpp"
#include "error/error.hpp"

namespace kelvane::reconciler {

bool port_is_free(std::uint16_t port);

Result<std::optional<pid_t>> port_owner(std::uint16_t port);

async::awaitable<Result<void>> wait_for_port_release(std::uint16_t port,
                                                     std::chrono::nanoseconds timeout,
                                                     std::chrono::nanoseconds poll);

}  // namespace kelvane::reconciler
